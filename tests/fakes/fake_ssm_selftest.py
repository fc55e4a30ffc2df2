#!/usr/bin/env python3
"""Reads every page of a path through fake_ssm.py with botocore's own SSM client, so the fake
stays faithful to the service's JSON and signatures.

Usage:  fake_ssm_selftest.py URL CA_FILE AKID SECRET [TOKEN] PATH
Prints one JSON line: {"pages": [{"names": [...], "next": token or null}, ...]} or {"error": text}.
"""
import json
import sys

import botocore.session
from botocore.exceptions import ClientError


def main():
    url, ca, akid, secret = sys.argv[1:5]
    token = sys.argv[5] if len(sys.argv) > 6 else None
    path = sys.argv[-1]
    client = botocore.session.get_session().create_client(
        "ssm", region_name="us-east-1", endpoint_url=url, verify=ca,
        aws_access_key_id=akid, aws_secret_access_key=secret, aws_session_token=token)
    pages = []
    kwargs = {"Path": path, "WithDecryption": True, "Recursive": False}
    try:
        while True:
            out = client.get_parameters_by_path(**kwargs)
            pages.append({"names": [p["Name"] for p in out.get("Parameters", [])],
                          "next": out.get("NextToken")})
            if not out.get("NextToken"):
                break
            kwargs["NextToken"] = out["NextToken"]
    except ClientError as e:
        print(json.dumps({"error": str(e)}))
        return
    print(json.dumps({"pages": pages}))


if __name__ == "__main__":
    main()
