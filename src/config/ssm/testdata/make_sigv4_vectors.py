#!/usr/bin/env python3
"""Writes sigv4_vectors.json: requests of the parameter-store client signed by botocore's signer.

Made with:  /usr/bin/python3 src/config/ssm/testdata/make_sigv4_vectors.py \
                > src/config/ssm/testdata/sigv4_vectors.json
(python3-botocore; only AWSRequest, SigV4Auth and Credentials are used, so any botocore works).
Each vector carries the request's parts and the Authorization value botocore gives it.
"""
import json
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

KEY = "AKIDEXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
TOKEN = "IQoJb3JpZ2luX2VjEXAMPLETOKEN//////////wEaCXVzLWVhc3QtMSJHMEUCIQ=="

CASES = [
    # name, region, host, amzdate, token, body
    ("plain", "us-east-1", "ssm.us-east-1.amazonaws.com", "20261217T032000Z", "",
     '{"Path":"/bm/","Recursive":false,"WithDecryption":true}'),
    ("token", "us-east-1", "ssm.us-east-1.amazonaws.com", "20261217T032000Z", TOKEN,
     '{"Path":"/bm/","Recursive":false,"WithDecryption":true}'),
    ("second before midnight", "eu-west-1", "ssm.eu-west-1.amazonaws.com", "20261231T235959Z", "",
     '{"Path":"/bm/","Recursive":false,"WithDecryption":true,"NextToken":"AAEAAT+page2"}'),
    ("midnight", "eu-west-1", "ssm.eu-west-1.amazonaws.com", "20270101T000000Z", "",
     '{"Path":"/bm/","Recursive":false,"WithDecryption":true,"NextToken":"AAEAAT+page2"}'),
    ("midnight with token", "eu-west-1", "ssm.eu-west-1.amazonaws.com", "20270101T000000Z", TOKEN,
     '{"Path":"/bm/","Recursive":false,"WithDecryption":true}'),
    ("non-ascii body", "us-east-1", "ssm.us-east-1.amazonaws.com", "20261217T032000Z", "",
     '{"Path":"/bm/caf\u00e9/\u65e5\u672c/","Recursive":false,"WithDecryption":true}'),
    ("non-default port", "us-east-1", "127.0.0.1:8443", "20261217T032000Z", TOKEN,
     '{"Path":"/bm/","Recursive":false,"WithDecryption":true}'),
    ("empty body", "cn-north-1", "ssm.cn-north-1.amazonaws.com.cn", "20200229T120000Z", "", ""),
]


def sign(region, host, amzdate, token, body):
    headers = {
        "Content-Type": "application/x-amz-json-1.1",
        "Host": host,
        "X-Amz-Date": amzdate,
        "X-Amz-Target": "AmazonSSM.GetParametersByPath",
    }
    if token:
        headers["X-Amz-Security-Token"] = token
    req = AWSRequest(method="POST", url="https://" + host + "/", data=body.encode("utf-8"),
                     headers=headers)
    req.context["timestamp"] = amzdate
    signer = SigV4Auth(Credentials(KEY, SECRET, token or None), "ssm", region)
    canonical = signer.canonical_request(req)
    signature = signer.signature(signer.string_to_sign(req, canonical), req)
    signed = signer.signed_headers(signer.headers_to_sign(req))
    scope = signer.scope(req)
    return headers, "AWS4-HMAC-SHA256 Credential=%s, SignedHeaders=%s, Signature=%s" % (
        scope, signed, signature)


def main():
    out = []
    for name, region, host, amzdate, token, body in CASES:
        headers, auth = sign(region, host, amzdate, token, body)
        out.append({"name": name, "access_key_id": KEY, "secret_access_key": SECRET,
                    "session_token": token, "region": region, "amzdate": amzdate,
                    "headers": [[k, v] for k, v in headers.items()], "body": body,
                    "authorization": auth})
    json.dump(out, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
