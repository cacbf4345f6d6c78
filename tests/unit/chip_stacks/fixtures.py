"""A small call graph built by hand, for the chip-stacks tests."""

from chip_stacks.graph import Function, Graph


def fn(key, frame, file="applications/services/a/a.cpp", proto="", calls=(), indirect=(), name=None):
    f = Function(key, name or key.split(":")[-1], frame, file, proto)
    f.calls = list(calls)
    f.indirect = list(indirect)
    return f


def graph(*functions, taken=(), sites=None, wraps=(), aliases=None, unseen=()):
    g = Graph()
    for f in functions:
        g.add(f)
    g.address_taken = set(taken)
    g.site_types = dict(sites or {})
    g.wraps = set(wraps)
    g.aliases = dict(aliases or {})
    g.unseen = set(unseen)
    return g


CB = ("fn", ("void", ["void*"]))
