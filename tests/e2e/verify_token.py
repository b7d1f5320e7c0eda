#!/usr/bin/env python3
"""Checks a Vexor token the way a downstream service would, with PyJWT.

usage: verify_token.py KEY EXPECTED_SUB [EXPECTED_AUD] < AUTHORIZATION_HEADER_VALUE
Exit 0 and prints the claims when the token verifies and names EXPECTED_SUB (and, when given,
names EXPECTED_AUD as its audience; without it a token with an audience is refused).
"""
import json
import sys

import jwt

key, expected_sub = sys.argv[1], sys.argv[2]
audience = sys.argv[3] if len(sys.argv) > 3 else None
value = sys.stdin.read().strip()
scheme, _, token = value.partition(" ")
if scheme != "Vexor" or not token:
    sys.exit(f"not a Vexor header: {value!r}")
claims = jwt.decode(token, key.encode("utf-8"), algorithms=["HS256"], audience=audience,
                    options={"require": ["sub", "exp", "iat"]})
if claims["sub"] != expected_sub:
    sys.exit(f"sub {claims['sub']!r}, expected {expected_sub!r}")
if "real_user" not in claims or claims["real_user"] is not None:
    sys.exit(f"real_user: {claims.get('real_user', 'missing')!r}")
if not 9 <= claims["exp"] - claims["iat"] <= 10:
    sys.exit(f"lifetime {claims['exp'] - claims['iat']}")
print(json.dumps(claims, ensure_ascii=False))
