#!/usr/bin/env python3
"""An independent SPAKE2+ (P-256, SHA-256, HKDF, HMAC) of the stack's passcode session, written from the
protocol's definition for the crypto tests: P-256 arithmetic on Python integers, hashes, HMAC, HKDF and PBKDF2
from hashlib and hmac. Usage: spake2p_reference.py PASSCODE SALT_HEX ITERATIONS CONTEXT_HEX X_HEX Y_HEX; prints
"name hex" lines: w0, L, X, Y, Z, V, cA, cB, Ke."""

import hashlib
import hmac
import sys

P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
N_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)


def decompress(hex_point):
    raw = bytes.fromhex(hex_point)
    x = int.from_bytes(raw[1:], "big")
    y = pow((x * x * x + A * x + B) % P, (P + 1) // 4, P)
    if (y & 1) != (raw[0] & 1):
        y = P - y
    return (x, y)


# The protocol's fixed points, from their compressed forms.
M = decompress("02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f")
N = decompress("03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49")


def add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % P == 0:
        return None
    if p1 == p2:
        slope = (3 * p1[0] * p1[0] + A) * pow(2 * p1[1], -1, P) % P
    else:
        slope = (p2[1] - p1[1]) * pow(p2[0] - p1[0], -1, P) % P
    x = (slope * slope - p1[0] - p2[0]) % P
    return (x, (slope * (p1[0] - x) - p1[1]) % P)


def mul(k, point):
    result = None
    while k:
        if k & 1:
            result = add(result, point)
        point = add(point, point)
        k >>= 1
    return result


def neg(point):
    return (point[0], (P - point[1]) % P)


def encode(point):
    return b"\x04" + point[0].to_bytes(32, "big") + point[1].to_bytes(32, "big")


def hkdf(ikm, info, length):
    prk = hmac.new(b"\x00" * 32, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def main():
    passcode, salt, iterations, context, x, y = sys.argv[1:7]
    ws = hashlib.pbkdf2_hmac("sha256", int(passcode).to_bytes(4, "little"), bytes.fromhex(salt), int(iterations), 80)
    w0 = int.from_bytes(ws[:40], "big") % N_ORDER
    w1 = int.from_bytes(ws[40:], "big") % N_ORDER
    L = mul(w1, G)
    x, y = int(x, 16), int(y, 16)
    X = add(mul(x, G), mul(w0, M))
    Y = add(mul(y, G), mul(w0, N))
    Z = mul(y, add(X, neg(mul(w0, M))))
    V = mul(y, L)
    assert Z == mul(x, add(Y, neg(mul(w0, N)))) and V == mul(w1, add(Y, neg(mul(w0, N))))

    def item(data):
        return len(data).to_bytes(8, "little") + data

    tt = b"".join(item(d) for d in [bytes.fromhex(context), b"", b"", encode(M), encode(N), encode(X), encode(Y),
                                    encode(Z), encode(V), w0.to_bytes(32, "big")])
    digest = hashlib.sha256(tt).digest()
    ka, ke = digest[:16], digest[16:]
    kc = hkdf(ka, b"ConfirmationKeys", 32)
    ca = hmac.new(kc[:16], encode(Y), hashlib.sha256).digest()
    cb = hmac.new(kc[16:], encode(X), hashlib.sha256).digest()
    for name, value in [("w0", w0.to_bytes(32, "big")), ("L", encode(L)), ("X", encode(X)), ("Y", encode(Y)),
                        ("Z", encode(Z)), ("V", encode(V)), ("cA", ca), ("cB", cb), ("Ke", ke)]:
        print(name, value.hex())


if __name__ == "__main__":
    main()
