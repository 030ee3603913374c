#!/usr/bin/python3
"""Signs one request with botocore's SigV4Auth at a fixed time.

Reads a JSON object from standard input (method, url, headers as [name,
value] pairs, body_hex, region, service, access_key, secret_key, token,
time as 20240131T235959Z) and prints the signed request's headers as a JSON
object.
"""
import datetime
import json
import sys
import types

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

spec = json.load(sys.stdin)
fixed = datetime.datetime.strptime(spec["time"], "%Y%m%dT%H%M%SZ")


class FixedDateTime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return fixed

    @classmethod
    def now(cls, tz=None):
        return fixed if tz is None else fixed.replace(tzinfo=tz)


botocore.auth.datetime = types.SimpleNamespace(
    datetime=FixedDateTime, timezone=datetime.timezone, timedelta=datetime.timedelta)

request = AWSRequest(method=spec["method"], url=spec["url"],
                     data=bytes.fromhex(spec["body_hex"]),
                     headers=dict(spec["headers"]))
credentials = Credentials(spec["access_key"], spec["secret_key"], spec["token"] or None)
botocore.auth.SigV4Auth(credentials, spec["service"], spec["region"]).add_auth(request)
json.dump(dict(request.headers.items()), sys.stdout)
