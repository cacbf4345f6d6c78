"""The worst-case depth from a function down, under one thread's rules (recursion cut and bounded)."""

import collections
import os
import re

from .floats import FLOAT_PRINTER, is_float_caller, is_float_printer
from .sites import (PASSED_DOWN, PASSED_DOWN_EXCEPT, PASSED_DOWN_REGISTRARS, candidates, passed_argument,
                    registering_folders, resolve_otherwise)
from .symbols import demangle_one, short_name


# Recursion the code bounds: (pattern of the function's name, depth allowed, why).
RECURSION = [
    (r"_Rb_tree<void\*, std::pair<void\* const, unsigned long>.*::_M_erase", 1, "the heap trace's "
     "table: a thread's code reaches it only through erase(key), which clears a tree of one node (the "
     "whole table is dropped in vorn_thread_body after the entry returns)"),
    (r"_Rb_tree<.*>::_M_erase", 8, "a map's erase recurses once per level of the tree: erase(key) "
     "clears a tree of one node; a whole map is dropped only by its owner's end, an event loop's "
     "subscriptions (under 16: 2 log2(n + 1) = 8 levels) or a thread's heap trace (in "
     "vorn_thread_body after the entry returns)"),
    (r"print_float|printf_float|_dtoa|ftoa|etoa", 2, "the float printer's pair: the exponent form "
     "formats its mantissa once through the fixed form"),
    (r"^(pvPortMalloc|vPortFree)$", 2, "the heap trace's own allocations skip the trace (its depth "
     "counter), so the allocator enters itself once"),
]


class Bound:
    """Worst-case depth from one function on, for one thread's rules."""

    def __init__(self, graph, scope, pins, fp_keys=frozenset()):
        self.g = graph
        self.fp_keys = fp_keys
        self.fp_seen = set()  # functions with FP instructions the thread runs
        self.floats = 0  # float-formatting callers on the path
        self.folders = collections.Counter()  # folders of the functions on the path
        self.scope = scope  # the thread's folder, or its event loop's subscribing folders
        self.pins = pins  # wrapper key -> the one key its indirect calls start
        self.memo = {}
        self.stack = []
        self.on_stack = set()
        self.recursive = {}  # head key -> (depth allowed or None, why)
        self.cycle_extra = collections.defaultdict(int)
        self.below = {}  # key -> {SDK symbol: deepest depth at its call from key's entry}
        self.unresolved = set()
        self.path_taken = collections.Counter()  # addresses the functions on the path hold
        self.seen = set()  # every function the bound has gone through

    def reaps(self, fn):
        who = PASSED_DOWN_EXCEPT.get(fn.file)
        return who is not None and any(self.g.functions[k].name == who or k.endswith(":" + who) or
                                       short_name(k) == who for k in self.stack)

    def context(self, fn):
        """What of the path a function's bound depends on: the passed-down candidates the path holds."""
        held = frozenset(k for k in self.g.passed_down if self.path_taken[k] > 0)
        registering = frozenset(d for d in registering_folders(self.g) if self.folders[d] > 0)
        return held, fn.file in PASSED_DOWN_EXCEPT and self.reaps(fn), self.floats > 0, registering

    def registered_on_path(self, fn, cands):
        """What the path's folders register for a passed-down dispatcher (PASSED_DOWN_REGISTRARS)."""
        folders = registering_folders(self.g)
        held = set()
        for d, callers in folders.items():
            if self.folders[d] > 0:
                for c in callers:
                    held |= self.g.functions[c].takes
        return [k for k in cands if k in held]

    def targets(self, fn):
        out = []
        for c in fn.calls:
            key = self.g.resolve(c)
            if key is None:
                out.append(("sdk", c))
            elif self.floats or not is_float_printer(self.g.functions[key]):
                out.append(("fn", key))
        for site in fn.indirect:
            if fn.key in self.pins:
                out.append(("fn", self.pins[fn.key]))
                continue
            cands = candidates(self.g, site, fn, self.scope)
            if site in self.g.registered_sites:
                self.g.resolved_by[site] = self.g.registered_sites[site]
            if fn.file.startswith(PASSED_DOWN) and not self.reaps(fn):
                held = [k for k in cands if self.path_taken[k] > 0]
                if cands and not held and fn.file in PASSED_DOWN_REGISTRARS:
                    # Nothing on the path passes one: what the path's code registered, if anything.
                    self.g.resolved_by[site] = "registered on the path by " + ", ".join(
                        PASSED_DOWN_REGISTRARS[fn.file])
                    out.extend(("fn", k) for k in self.registered_on_path(fn, cands))
                    continue
                cands = held
            elif passed_argument(self.g, site, fn):
                cands = [k for k in cands if self.path_taken[k] > 0] or cands
            if cands:
                out.extend(("fn", k) for k in cands)
                continue
            how, reached = resolve_otherwise(self.g, site, self.scope)
            if how is None:
                self.unresolved.add(site)
            else:
                self.g.resolved_by[site] = how
            out.extend(reached)
        return out

    def depth(self, key):
        """(bytes from key's entry down, the path); sets below[key]: SDK symbol -> depth at its call."""
        fn = self.g.functions[key]
        self.seen.add(key)
        for k in fn.takes:
            self.path_taken[k] += 1
        folder = os.path.dirname(fn.file) + "/"
        self.folders[folder] += 1
        floats = is_float_caller(self.g, fn)
        self.floats += floats
        try:
            if key in self.fp_keys and (self.floats or not fn.file.startswith(FLOAT_PRINTER[0])):
                self.fp_seen.add(key)
            return self._depth(key, fn)
        finally:
            self.floats -= floats
            self.folders[folder] -= 1
            for k in fn.takes:
                self.path_taken[k] -= 1

    def _depth(self, key, fn):
        memo_key = (key, self.context(fn))
        if memo_key in self.memo:
            return self.memo[memo_key]
        self.stack.append(key)
        self.on_stack.add(key)
        best, best_path = 0, []
        below = {}
        for kind, t in self.targets(fn):
            if kind == "sdk":
                below[t] = max(below.get(t, 0), fn.frame)
                continue
            if t in self.on_stack:
                self._cut(t)
                continue
            d, path, child_below = self.depth(t)
            for sym, at in child_below.items():
                if fn.frame + at > below.get(sym, -1):
                    below[sym] = fn.frame + at
            if d > best:
                best, best_path = d, path
        self.stack.pop()
        self.on_stack.discard(key)
        total = fn.frame + best + self.cycle_extra.get(key, 0)
        self.memo[memo_key] = (total, [key] + best_path, below)
        self.below[key] = below
        return self.memo[memo_key]

    def _cut(self, head):
        i = self.stack.index(head)
        cycle = self.stack[i:]
        cost = sum(self.g.functions[k].frame for k in cycle)
        name = demangle_one(self.g.functions[head].name)
        allowed, why = None, "not bounded by a rule: counted once"
        for pattern, depth, reason in RECURSION:
            if re.search(pattern, name):
                allowed, why = depth, reason
                break
        self.recursive[head] = (allowed, why)
        if allowed is not None and allowed > 1:
            # Each further level runs the whole cycle, the last one the head's own frame: the cut path
            # already holds the rest of the cycle once.
            extra = (allowed - 2) * cost + self.g.functions[head].frame
            self.cycle_extra[head] = max(self.cycle_extra[head], extra)
