#!/usr/bin/env python3
"""Ed25519 edge cases for the differential check, one a line:

    LABEL KEY_HEX MESSAGE_HEX SIGNATURE_HEX VALID

VALID is 1 when the signature satisfies the cofactorless equation
[S]B = R + [k]A over the bytes as given (S read as a number, A and R decoded
with their y taken modulo p), 0 otherwise: what a verifier that makes no
check beyond the equation would answer. The cases are those where verifiers
are known to part: keys and R of small order in every encoding, keys and R
of mixed order, non-canonical S, y >= p, x = 0 with the sign bit set.

Curve arithmetic in affine coordinates, from the curve's definition
(RFC 8032, section 5.1); slow, and only for these few cases.
"""
import hashlib
import random
import sys

p = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
sqrt_m1 = pow(2, (p - 1) // 4, p)
IDENTITY = (0, 1)


def add(P, Q):
    (x1, y1), (x2, y2) = P, Q
    t = d * x1 * x2 * y1 * y2 % p
    x3 = (x1 * y2 + x2 * y1) * pow(1 + t, p - 2, p) % p
    y3 = (y1 * y2 + x1 * x2) * pow(1 - t, p - 2, p) % p
    return (x3, y3)


def neg(P):
    return ((-P[0]) % p, P[1])


def mul(n, P):
    R = IDENTITY
    while n:
        if n & 1:
            R = add(R, P)
        P = add(P, P)
        n >>= 1
    return R


def x_of(y, sign):
    """The x with this sign bit for y (taken mod p), or None."""
    y %= p
    u, v = (y * y - 1) % p, (d * y * y + 1) % p
    x2 = u * pow(v, p - 2, p) % p
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * sqrt_m1 % p
    if (x * x - x2) % p != 0:
        return None
    if x == 0 and sign:
        return 0  # "negative zero": the point (0, y) all the same
    if x & 1 != sign:
        x = p - x
    return x


def encode(P):
    x, y = P
    return (y | (x & 1) << 255).to_bytes(32, "little")


def encode_raw(y, sign):
    """The 32 bytes of any y below 2^255 and a sign bit."""
    return (y | sign << 255).to_bytes(32, "little")


def decode(b):
    """The point the bytes name when y is taken mod p, or None."""
    n = int.from_bytes(b, "little")
    y, sign = n & (2**255 - 1), n >> 255
    x = x_of(y, sign)
    return None if x is None else (x, y % p)


By = 4 * pow(5, p - 2, p) % p
B = (x_of(By, 0), By)


def k_of(R_bytes, A_bytes, message):
    h = hashlib.sha512(R_bytes + A_bytes + message).digest()
    return int.from_bytes(h, "little") % L


def satisfies(A_bytes, message, sig):
    A, R = decode(A_bytes), decode(sig[:32])
    if A is None or R is None:
        return False
    S = int.from_bytes(sig[32:], "little")
    k = k_of(sig[:32], A_bytes, message)
    return mul(S, B) == add(R, mul(k, A))


def torsion():
    """The eight points of small order, [i]T for a T of order 8."""
    rng = random.Random(8)
    while True:
        y = rng.randrange(p)
        x = x_of(y, 0)
        if x is None:
            continue
        T = mul(L, (x, y))  # [L]Q leaves Q's part in the torsion group
        if mul(4, T) != IDENTITY:
            return [mul(i, T) for i in range(8)]


def encodings_of(P):
    """Every 32-byte encoding of P: both sign bits, and y + p below 2^255."""
    x, y = P
    out = []
    for yy in (y, y + p):
        if yy >= 2**255:
            continue
        for sign in (0, 1):
            b = encode_raw(yy, sign)
            if decode(b) == P:
                out.append(b)
    return out


rng = random.Random(25519)
cases = []


def case(label, A_bytes, message, sig):
    cases.append((label, A_bytes, message, sig, satisfies(A_bytes, message, sig)))


def honest_key():
    a = rng.randrange(1, L)
    return a, mul(a, B)


def sign_with(a, A_bytes, message, R_point_or_bytes, r):
    """S = r + k a for the R given (point or raw bytes)."""
    R_bytes = (R_point_or_bytes if isinstance(R_point_or_bytes, bytes)
               else encode(R_point_or_bytes))
    S = (r + k_of(R_bytes, A_bytes, message) * a) % L
    return R_bytes + S.to_bytes(32, "little")


T = torsion()
order = {0: 1, 4: 2, 2: 4, 6: 4}

# 1. Keys of small order, every encoding, with a signature that satisfies
#    the equation: R = [r]B - [k]A is found by trying messages until the
#    R tried is that one.
for i, Ti in enumerate(T):
    for A_bytes in encodings_of(Ti):
        r = rng.randrange(1, L)
        for attempt in range(400):
            message = b"small-order key %d/%d" % (i, attempt)
            j = rng.randrange(8)
            R_bytes = encode(add(mul(r, B), T[j]))
            k = k_of(R_bytes, A_bytes, message)
            if mul(k, Ti) == neg(T[j]) or (j == 0 and mul(k, Ti) == IDENTITY):
                sig = R_bytes + r.to_bytes(32, "little")
                break
        else:
            sig = encode(mul(r, B)) + r.to_bytes(32, "little")
        case("small-order-key-%d-%s" % (i, A_bytes.hex()[:4] + A_bytes.hex()[-2:]),
             A_bytes, message, sig)

# 2. R of small order, every encoding: with an honest key only the identity
#    can satisfy the equation (S = k a); with a mixed-order key A + T, every
#    torsion point can.
a, A = honest_key()
A_bytes = encode(A)
for R_bytes in encodings_of(IDENTITY):
    message = b"identity R"
    S = k_of(R_bytes, A_bytes, message) * a % L
    case("small-order-R-identity-%s" % R_bytes.hex()[-2:], A_bytes, message,
         R_bytes + S.to_bytes(32, "little"))
Am = add(A, T[1])
Am_bytes = encode(Am)
for j, Tj in enumerate(T):
    for R_bytes in encodings_of(Tj):
        for attempt in range(400):
            message = b"torsion R %d/%d" % (j, attempt)
            k = k_of(R_bytes, Am_bytes, message)
            if mul(k, T[1]) == neg(Tj):
                break
        S = k * a % L
        case("small-order-R-%d-mixed-key-%s" % (j, R_bytes.hex()[-2:]), Am_bytes,
             message, R_bytes + S.to_bytes(32, "little"))

# 3. Mixed-order keys and R of mixed order, satisfying the cofactorless
#    equation: R = [r]B + T_j with T_j = -[k]T_i.
for i in range(1, 8):
    Am = add(A, T[i])
    Am_bytes = encode(Am)
    r = rng.randrange(1, L)
    for attempt in range(400):
        message = b"mixed %d/%d" % (i, attempt)
        j = rng.randrange(8)
        R_bytes = encode(add(mul(r, B), T[j]))
        k = k_of(R_bytes, Am_bytes, message)
        if add(mul(k, T[i]), T[j]) == IDENTITY:
            break
    S = (r + k * a) % L
    case("mixed-order-key-%d" % i, Am_bytes, message,
         R_bytes + S.to_bytes(32, "little"))
    # The same key, an ordinary R: the equation holds only where [k]T_i
    # happens to be the identity (it holds cofactored always).
    message = b"mixed %d, prime-order R" % i
    case("mixed-order-key-%d-prime-order-R" % i, Am_bytes, message,
         sign_with(a, Am_bytes, message, mul(r, B), r))

# 4. Non-canonical S: S + nL for every n that fits in 256 bits, and S with
#    the top bits set.
message = b"non-canonical S"
r = rng.randrange(1, L)
good = sign_with(a, A_bytes, message, mul(r, B), r)
case("good", A_bytes, message, good)
S = int.from_bytes(good[32:], "little")
n = 1
while S + n * L < 2**256:
    case("S-plus-%dL" % n, A_bytes, message,
         good[:32] + (S + n * L).to_bytes(32, "little"))
    n += 1
case("S-equal-L", A_bytes, message, good[:32] + L.to_bytes(32, "little"))
case("S-zero", A_bytes, message, good[:32] + bytes(32))

# 5. R and key encodings with y >= p or the sign bit on x = 0, for points
#    whose discrete log is known: a signature over those bytes that satisfies
#    the equation.
for yy in range(p, 2**255):
    for sign in (0, 1):
        b = encode_raw(yy, sign)
        P = decode(b)
        if P is None:
            continue
        if P in T:
            continue  # among the small-order encodings above
        # A key of unknown discrete log: only a random signature.
        case("noncanonical-key-y-p+%d-%d" % (yy - p, sign), b, b"x",
             encode(mul(r, B)) + r.to_bytes(32, "little"))

# A y >= p for R of a point of known log: none exists beyond the torsion
# points (y < 19), so R's non-canonical cases are the torsion ones above.

# 6. Random keys, messages and signatures, each mutated once: every one
#    checked against the equation.
for trial in range(40):
    a, A = honest_key()
    A_bytes = encode(A)
    message = rng.randbytes(rng.choice([0, 1, 64, 100]))
    r = rng.randrange(1, L)
    sig = sign_with(a, A_bytes, message, mul(r, B), r)
    case("random-%d" % trial, A_bytes, message, sig)
    bad = bytearray(sig)
    bad[rng.randrange(64)] ^= 1 << rng.randrange(8)
    case("random-%d-flipped" % trial, A_bytes, message, bytes(bad))

for label, A_bytes, message, sig, valid in cases:
    print(label, A_bytes.hex(), message.hex() or "-", sig.hex(), int(valid))
print("%d cases" % len(cases), file=sys.stderr)
