#!/usr/bin/python3
"""verify_jwks.py [--any-kid] JWKS_FILE TOKEN: verifies a token with PyJWT against a JWK Set
file, as an upstream would (the key chosen by "kid", "alg" from a fixed list); prints the header
and the claims as compact JSON on two lines. Exit 1 when the signature does not verify, 2 when a
key's "kid" is not its RFC 7638 thumbprint computed here (skipped with --any-kid), 3 when no key
has the token's kid."""
import base64
import hashlib
import json
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives import serialization


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def thumbprint(key):
    public = key.key if hasattr(key, "key") else key
    if isinstance(public, (ed25519.Ed25519PrivateKey, ec.EllipticCurvePrivateKey)):
        public = public.public_key()
    if isinstance(public, ed25519.Ed25519PublicKey):
        raw = public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        members = {"crv": "Ed25519", "kty": "OKP", "x": b64(raw)}
    else:
        numbers = public.public_numbers()
        members = {"crv": "P-256", "kty": "EC", "x": b64(numbers.x.to_bytes(32, "big")),
                   "y": b64(numbers.y.to_bytes(32, "big"))}
    canonical = json.dumps(members, separators=(",", ":"), sort_keys=True).encode()
    return b64(hashlib.sha256(canonical).digest())


def main():
    args = sys.argv[1:]
    any_kid = args[0] == "--any-kid"
    if any_kid:
        args = args[1:]
    with open(args[0]) as f:
        document = json.load(f)
    token = args[1]
    jwks = jwt.PyJWKSet.from_dict(document)
    for entry, key in zip(document["keys"], jwks.keys):
        if entry["use"] != "sig" or (not any_kid and thumbprint(key.key) != entry["kid"]):
            print("kid is not the thumbprint: " + json.dumps(entry), file=sys.stderr)
            return 2
    header = jwt.get_unverified_header(token)
    matching = [k for k in jwks.keys if k.key_id == header.get("kid")]
    if not matching:
        print("no key with kid " + str(header.get("kid")), file=sys.stderr)
        return 3
    try:
        claims = jwt.decode(token, matching[0].key, algorithms=["EdDSA", "ES256"],
                            options={"verify_exp": False, "verify_aud": False})
    except jwt.InvalidTokenError as e:
        print("invalid: " + str(e), file=sys.stderr)
        return 1
    raw_header = base64.urlsafe_b64decode(token.split(".")[0] + "==").decode()
    raw_claims = base64.urlsafe_b64decode(token.split(".")[1] + "==").decode()
    print(raw_header)
    print(raw_claims)
    return 0


sys.exit(main())
