"""Makes the keys and JSON Web Tokens the validator tests check, with tools
independent of the code under test: the openssl command line for keys and
RSA/ECDSA signatures, Python's hmac, hashlib and base64 for the rest.

    jwt_tokens.py DIR SECRET

Keys go to DIR (rsa_pkcs1.pem and rsa_spki.pem hold the RSA public key in
both forms, ec256.pem, ec384.pem, ec521.pem the EC public keys). Standard
output has one "name token" line per token.
"""

import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import time


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def part(obj):
    return b64url(json.dumps(obj, separators=(",", ":")).encode())


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def der_to_jose(der, size):
    """An ECDSA-Sig-Value (SEQUENCE of two INTEGERs) as R || S, each size bytes."""
    assert der[0] == 0x30
    pos = 2 if der[1] < 0x80 else 2 + (der[1] & 0x7F)
    out = b""
    for _ in range(2):
        assert der[pos] == 0x02
        length = der[pos + 1]
        value = der[pos + 2:pos + 2 + length].lstrip(b"\x00")
        out += value.rjust(size, b"\x00")
        pos += 2 + length
    return out


def main():
    out_dir, secret = sys.argv[1], sys.argv[2].encode()
    path = lambda name: os.path.join(out_dir, name)  # noqa: E731
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path("rsa.key"))
    openssl("pkey", "-in", path("rsa.key"), "-pubout", "-out", path("rsa_spki.pem"))
    openssl("rsa", "-in", path("rsa.key"), "-RSAPublicKey_out", "-out", path("rsa_pkcs1.pem"))
    curves = {256: ("P-256", 32), 384: ("P-384", 48), 512: ("P-521", 66)}
    for bits, (curve, _) in curves.items():
        name = "ec%d" % (521 if bits == 512 else bits)
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve,
                "-out", path(name + ".key"))
        openssl("pkey", "-in", path(name + ".key"), "-pubout", "-out", path(name + ".pem"))

    now = int(time.time())
    tokens = {}

    def make(name, alg, payload, sign, header=None):
        head = part(header if header is not None else {"alg": alg, "typ": "JWT"})
        body = part(payload)
        signing_input = (head + "." + body).encode()
        tokens[name] = head + "." + body + "." + b64url(sign(signing_input))

    def hs(bits, key=secret):
        return lambda data: hmac.new(key, data, getattr(hashlib, "sha%d" % bits)).digest()

    def rs(bits):
        return lambda data: openssl("dgst", "-sha%d" % bits, "-sign", path("rsa.key"), data=data)

    def es(bits, jose=True):
        name = "ec%d" % (521 if bits == 512 else bits)

        def sign(data):
            der = openssl("dgst", "-sha%d" % bits, "-sign", path(name + ".key"), data=data)
            return der_to_jose(der, curves[bits][1]) if jose else der
        return sign

    plain = {"sub": "user", "name": "Test"}
    for bits in (256, 384, 512):
        make("HS%d" % bits, "HS%d" % bits, plain, hs(bits))
        make("RS%d" % bits, "RS%d" % bits, plain, rs(bits))
        make("ES%d" % bits, "ES%d" % bits, plain, es(bits))
    make("ES256_DER", "ES256", plain, es(256, jose=False))
    make("HS256_EMPTY_KEY", "HS256", plain, hs(256, b""))
    make("HS256_LOWER_ALG", "hs256", plain, hs(256))
    make("HS256_CLAIMS_OK", "HS256", {"iat": now - 60, "nbf": now - 60, "exp": now + 3600}, hs(256))
    make("HS256_EXP_PAST", "HS256", {"exp": now - 3600}, hs(256))
    make("HS256_IAT_FUTURE", "HS256", {"iat": now + 3600}, hs(256))
    make("HS256_NBF_AND_EXP", "HS256", {"nbf": now + 3600, "exp": now - 3600}, hs(256))
    make("RS256_EXP_PAST", "RS256", {"exp": now - 3600}, rs(256))
    tokens["ALG_NONE"] = part({"alg": "none"}) + "." + part(plain) + "."
    tokens["NO_ALG"] = part({"typ": "JWT"}) + "." + part(plain) + "." + b64url(b"x")
    for name, token in tokens.items():
        print(name, token)


if __name__ == "__main__":
    main()
