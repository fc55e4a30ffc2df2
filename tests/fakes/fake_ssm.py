#!/usr/bin/env python3
"""A fake AWS Systems Manager parameter store for tests: GetParametersByPath over real HTTPS,
every request's Signature Version 4 checked with botocore's own signer.

Start:  fake_ssm.py [--host 127.0.0.1] --cert CERT --key KEY [--keypair AKID:SECRET[:TOKEN] ...]
                    [--skew SECONDS]
It binds port 0 and prints one JSON line {"port": P}, then reads JSON-line commands on its
standard input (httpfake.py's protocol) and answers each with one JSON line:

  {"cmd": "keypair", "akid": A, "secret": S, "token": T}   accept this key pair (token optional)
  {"cmd": "pages", "path": "/bm/", "pages": [PAGE, ...]}
      PAGE: {"parameters": [[name, value], ...] or {name: value, ...}, "next": token}. A request without NextToken gets
      the first page; one with token T the page after the first page whose next is T (an unknown
      token is InvalidNextToken). A path without pages answers no parameters.
  {"cmd": "fail", "times": N, ANSWER}     the next N verified requests get ANSWER in place of a page
      ANSWER: {"status": 400, "code": "AccessDeniedException", "message": "..."} or
              {"status": 200, "body": "raw text"} or {"status": 200, "body_size": N} (N bytes
              of 'x'); failures queue in order.
  {"cmd": "records"}  -> {"records": [RECORD, ...]}
      RECORD: {"headers": [[name, value], ...], "body": text, "verify": "ok" or why not,
               "answer": status}
  {"cmd": "clear"}    forgets the records and the queued failures
  {"cmd": "quit"}

Checks, in order, each answered as the service does (400 with {"__type", "message"}):
the Authorization header's form, the key pair (unknown: InvalidSignatureException), an X-Amz-Date
more than 5 minutes from this clock plus --skew ("Signature expired"), the signature (botocore's
SigV4Auth over the headers that SignedHeaders lists; a mismatch: InvalidSignatureException), the
security token (x-amz-security-token signed and equal to the key pair's), X-Amz-Target,
Content-Type, and the JSON body (Path a string, Recursive and WithDecryption booleans).
"""
import datetime
import hmac
import json
import os
import ssl
import sys
import threading
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpfake  # noqa: E402

try:
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError as e:  # the tests need botocore: fail loudly, never skip the check
    print(json.dumps({"error": "botocore: %s" % e}), flush=True)
    sys.exit(3)

LOCK = threading.Lock()
KEYS = {}       # akid -> (secret, token or "")
PAGES = {}      # path -> [page, ...]
FAILS = []      # [[times, answer], ...]
RECORDS = []
SKEW = [0.0]
MAX_SKEW = datetime.timedelta(minutes=5)
TARGET = "AmazonSSM.GetParametersByPath"
CONTENT_TYPE = "application/x-amz-json-1.1"


def verify(headers, path, body):
    """'ok', or (code, message, why) of the refusal."""
    auth = headers.get("Authorization", "")
    prefix = "AWS4-HMAC-SHA256 "
    if not auth.startswith(prefix):
        return ("MissingAuthenticationTokenException", "Missing Authentication Token",
                "no signature")
    try:
        parts = dict(p.strip().split("=", 1) for p in auth[len(prefix):].split(","))
        akid, date, region, service, term = parts["Credential"].split("/")
        signed = parts["SignedHeaders"].split(";")
        signature = parts["Signature"]
    except (KeyError, ValueError):
        return ("IncompleteSignatureException", "Authorization header requires 'Credential', "
                "'Signature' and 'SignedHeaders'", "malformed authorization")
    with LOCK:
        pair = KEYS.get(akid)
    if pair is None:
        return ("InvalidSignatureException", "The security token included in the request is "
                "invalid.", "unknown key")
    secret, token = pair
    amzdate = headers.get("X-Amz-Date", "")
    try:
        when = datetime.datetime.strptime(amzdate, "%Y%m%dT%H%M%SZ")
    except ValueError:
        return ("IncompleteSignatureException", "invalid X-Amz-Date", "bad date")
    now = datetime.datetime.utcnow() + datetime.timedelta(seconds=SKEW[0])
    if abs(now - when) > MAX_SKEW:
        fmt = "%Y%m%dT%H%M%SZ"
        if when < now:
            msg = "Signature expired: %s is now earlier than %s (%s - 5 min.)" % (
                amzdate, (now - MAX_SKEW).strftime(fmt), now.strftime(fmt))
        else:
            msg = "Signature not yet current: %s is still later than %s (%s + 5 min.)" % (
                amzdate, (now + MAX_SKEW).strftime(fmt), now.strftime(fmt))
        return ("InvalidSignatureException", msg, "signature expired")
    if date != amzdate[:8] or service != "ssm" or term != "aws4_request":
        return ("InvalidSignatureException", "Credential should be scoped correctly.",
                "bad scope")
    missing = [h for h in signed if headers.get(h) is None]
    if missing or "host" not in signed:
        return ("InvalidSignatureException", "signed headers missing", "unsigned host")
    req = AWSRequest(method="POST", url="https://" + headers["Host"] + path, data=body,
                     headers={h: headers[h] for h in signed})
    req.context["timestamp"] = amzdate
    signer = SigV4Auth(Credentials(akid, secret, token or None), service, region)
    want = signer.signature(signer.string_to_sign(req, signer.canonical_request(req)), req)
    if not hmac.compare_digest(want, signature):
        return ("InvalidSignatureException", "The request signature we calculated does not "
                "match the signature you provided.", "bad signature")
    sent_token = headers.get("X-Amz-Security-Token")
    if token:
        if "x-amz-security-token" not in signed or sent_token != token:
            return ("UnrecognizedClientException", "The security token included in the request "
                    "is invalid.", "bad security token")
    elif sent_token is not None:
        return ("UnrecognizedClientException", "The security token included in the request is "
                "invalid.", "unexpected security token")
    return "ok"


def page_for(req):
    path = req["Path"]
    token = req.get("NextToken")
    with LOCK:
        pages = PAGES.get(path, [])
    if token is None:
        if not pages:
            return {"Parameters": []}
        page = pages[0]
    else:
        index = next((i for i, p in enumerate(pages) if p.get("next") == token), None)
        if index is None:
            return None
        page = pages[index + 1] if index + 1 < len(pages) else {"parameters": []}
    params = page.get("parameters", [])
    params = list(params.items()) if isinstance(params, dict) else params
    out = {"Parameters": [{"Name": n, "Type": "SecureString", "Value": v, "Version": 1,
                           "LastModifiedDate": 1.7e9, "DataType": "text",
                           "ARN": "arn:aws:ssm:us-east-1:123456789012:parameter" + n}
                          for n, v in params]}
    if page.get("next"):
        out["NextToken"] = page["next"]
    return out


class SSMHandler(httpfake.Handler):
    def answer(self, status, doc=None, raw=None):
        data = raw.encode("utf-8") if raw is not None else json.dumps(doc).encode("utf-8")
        self.send_response_only(status)
        self.send_header("Content-Type", CONTENT_TYPE)
        self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        return status

    def refuse(self, status, code, message):
        return self.answer(status, {"__type": code, "message": message})

    def handle_request(self, body):
        headers = self.headers
        if self.command != "POST" or self.path != "/":
            return self.refuse(404, "UnknownOperationException", "only POST /"), "bad route"
        v = verify(headers, self.path, body)
        if v != "ok":
            code, message, why = v
            return self.refuse(400 if code != "MissingAuthenticationTokenException" else 403,
                               code, message), why
        if headers.get("X-Amz-Target") != TARGET:
            return self.refuse(400, "UnknownOperationException", "unknown target"), "bad target"
        if headers.get("Content-Type") != CONTENT_TYPE:
            return self.refuse(400, "SerializationException", "bad content type"), \
                "bad content type"
        try:
            req = json.loads(body.decode("utf-8"))
            if (not isinstance(req, dict) or not isinstance(req.get("Path"), str)
                    or not isinstance(req.get("Recursive", False), bool)
                    or not isinstance(req.get("WithDecryption", False), bool)
                    or not isinstance(req.get("NextToken", ""), str)):
                raise ValueError("bad members")
        except ValueError:
            return self.refuse(400, "SerializationException", "bad body"), "bad body"
        with LOCK:
            fail = None
            if FAILS:
                fail = FAILS[0][1]
                FAILS[0][0] -= 1
                if FAILS[0][0] <= 0:
                    FAILS.pop(0)
        if fail is not None:
            if "body_size" in fail:
                return self.answer(int(fail.get("status", 200)),
                                   raw="x" * int(fail["body_size"])), "ok"
            if "body" in fail:
                return self.answer(int(fail.get("status", 200)), raw=fail["body"]), "ok"
            return self.refuse(int(fail.get("status", 400)), fail.get("code", ""),
                               fail.get("message", "")), "ok"
        page = page_for(req)
        if page is None:
            return self.refuse(400, "InvalidNextToken", "The specified token isn't valid."), "ok"
        return self.answer(200, page), "ok"

    def do_any(self):
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length else b""
        status, why = self.handle_request(body)
        with LOCK:
            RECORDS.append({"headers": [[k, v] for k, v in self.headers.items()],
                            "body": body.decode("utf-8", "replace"), "verify": why,
                            "answer": status})

    do_GET = do_POST = do_PUT = do_any


def handle_command(cmd):
    c = cmd.get("cmd")
    if c == "keypair":
        KEYS[cmd["akid"]] = (cmd["secret"], cmd.get("token", ""))
    elif c == "pages":
        PAGES[cmd["path"]] = list(cmd.get("pages", []))
    elif c == "fail":
        answer = {k: v for k, v in cmd.items() if k not in ("cmd", "times")}
        FAILS.append([int(cmd.get("times", 1)), answer])
    elif c == "records":
        return {"records": list(RECORDS)}
    elif c == "clear":
        RECORDS.clear()
        FAILS.clear()
    else:
        return httpfake.unknown(cmd)
    return {"ok": True}


def main():
    ap = httpfake.parser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--keypair", action="append", default=[])
    ap.add_argument("--skew", type=float, default=0.0)
    args = ap.parse_args()
    for kp in args.keypair:
        akid, secret, token = (kp.split(":", 2) + [""])[:3]
        KEYS[akid] = (secret, token)
    SKEW[0] = args.skew
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpfake.TLS_CONTEXT[0] = ctx
    server = httpfake.Server((args.host, 0), httpfake.family(args.host), SSMHandler)
    httpfake.serve_commands(server, LOCK, handle_command, httpfake.STOP)


if __name__ == "__main__":
    main()
