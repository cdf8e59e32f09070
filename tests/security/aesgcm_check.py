"""Opens and seals envelopes (IV 16 | ciphertext | tag 16, AES-256-GCM) with
python3-cryptography, independently of the library.

Reads lines from standard input:
  key <hex>               the key of the following lines
  open <hex envelope>     prints "ok <hex plaintext>" or "fail"
  seal <hex iv> <hex pt>  prints "ok <hex envelope>"
  open64 <base64>         as open, of the Base64 text of an envelope
  seal64 <hex iv> <hex pt>  prints "ok <Base64 of the envelope>"
"""
import base64
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

aes = None
for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    if parts[0] == "key":
        aes = AESGCM(bytes.fromhex(parts[1]))
    elif parts[0] == "open":
        env = bytes.fromhex(parts[1]) if len(parts) > 1 else b""
        try:
            pt = aes.decrypt(env[:16], env[16:], None)
            print("ok", pt.hex())
        except Exception:
            print("fail")
    elif parts[0] == "open64":
        env = base64.b64decode(parts[1], validate=True)
        try:
            print("ok", aes.decrypt(env[:16], env[16:], None).hex())
        except Exception:
            print("fail")
    elif parts[0] == "seal64":
        iv = bytes.fromhex(parts[1])
        pt = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
        print("ok", base64.b64encode(iv + aes.encrypt(iv, pt, None)).decode())
    elif parts[0] == "seal":
        iv = bytes.fromhex(parts[1])
        pt = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
        print("ok", (iv + aes.encrypt(iv, pt, None)).hex())
