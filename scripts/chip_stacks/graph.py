"""The call graph: each function's frame, its direct calls and its indirect call sites."""

import collections


class Function:
    """One function of the image: its own frame, direct calls, indirect call sites."""

    def __init__(self, key, name, frame=0, file="", proto=""):
        self.key = key
        self.name = name  # the linker's symbol
        self.frame = frame
        self.dynamic = False
        self.file = file  # path relative to the tree
        self.proto = proto  # "ret name(params)" where known
        self.calls = []  # keys or symbols as the compiler wrote them
        self.takes = set()  # keys of the functions whose address its code holds
        self.indirect = []  # call sites "file:line:col"
        self.call_locs = []  # where its direct calls are, "file:line:col" (inlined code's own lines)
        self.line = 0  # where it is defined
        self.fp = False
        self.library = False


class Graph:
    """Functions by key, symbol resolution, indirect-call candidates."""

    def __init__(self):
        self.functions = {}
        self.by_symbol = {}
        self.wraps = set()
        self.aliases = {}  # symbol -> symbol defined at the same address
        self.unseen = set()  # chip-SDK functions: undefined in the image
        self.address_taken = set()  # keys
        self.site_types = {}  # site -> (kind, signature) kind "fn" or "virtual"
        self.candidates_cache = {}
        self.passed_down = set()  # keys a passed-down dispatcher may reach
        self.resolved_by = {}  # site the type match left empty -> how it was resolved
        self.registering = None  # registering call -> its callers (graph_registering)
        self.callers = None  # key -> the keys that call it (graph_callers)
        self.registered_sites = {}  # site whose registrations add to its type match -> how
        self.parameter_sites = set()  # sites that call a parameter of their function
        self.sdk_callbacks = collections.defaultdict(set)  # key the chip SDK is given -> who gives it
        self.float_ranges = {}  # file -> [(first, last line)] of the float-formatting callers

    def add(self, fn):
        old = self.functions.get(fn.key)
        if old is not None:
            # An inline function emitted by several units: the largest frame counts.
            old.frame = max(old.frame, fn.frame)
            old.calls.extend(c for c in fn.calls if c not in old.calls)
            old.indirect.extend(s for s in fn.indirect if s not in old.indirect)
            old.call_locs.extend(fn.call_locs)
            return old
        self.functions[fn.key] = fn
        if ":" not in fn.key:
            self.by_symbol.setdefault(fn.key, fn.key)
        self.by_symbol.setdefault(fn.name, fn.key)
        return fn

    def resolve(self, symbol):
        """The key a call to symbol reaches, or None for a chip-SDK function."""
        if symbol in self.functions and ":" in symbol:
            return symbol
        if symbol.startswith("__real_"):
            symbol = symbol[len("__real_"):]
        elif symbol in self.wraps:
            symbol = "__wrap_" + symbol
        for name in (symbol, self.aliases.get(symbol)):
            if name is not None and name in self.by_symbol:
                return self.by_symbol[name]
        if ":" in symbol:
            # A unit's local function that identical code folding made an alias of its twin: the call
            # graph names it, but only the twin has a node (in that unit, where the name is local).
            unit, bare = symbol.rsplit(":", 1)
            twin = self.aliases.get(bare)
            if twin is not None:
                if unit + ":" + twin in self.functions:
                    return unit + ":" + twin
                return self.by_symbol.get(twin)
        return None
