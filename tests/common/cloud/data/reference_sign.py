#!/usr/bin/env python3
"""Signs requests with the AWS CLI v1 signer (botocore) and prints their Authorization headers.

Reads a JSON array from standard input, one object a request, and prints one line a request, in
their order (botocore is imported once for all of them). An object has: service, region, method, url, headers ([[name, value]]),
body, access_key, secret_key, token, amz_date ("YYYYMMDDTHHMMSSZ"), s3 (true for S3's signer with
UNSIGNED-PAYLOAD). Exits 3 when botocore is not installed.
"""
import datetime
import json
import sys
import types
from unittest import mock

try:
    import botocore.auth as auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    sys.exit(3)

def authorization(spec):
    when = datetime.datetime.strptime(spec['amz_date'], '%Y%m%dT%H%M%SZ')
    creds = Credentials(spec['access_key'], spec['secret_key'], spec.get('token') or None)
    request = AWSRequest(method=spec['method'], url=spec['url'],
                         headers=dict(spec['headers']), data=spec['body'].encode())
    if spec['s3']:
        request.context['client_config'] = types.SimpleNamespace(
            s3={'payload_signing_enabled': False})
        signer = auth.S3SigV4Auth(creds, spec['service'], spec['region'])
    else:
        signer = auth.SigV4Auth(creds, spec['service'], spec['region'])

    if hasattr(auth, 'get_current_datetime'):
        with mock.patch.object(auth, 'get_current_datetime', return_value=when):
            signer.add_auth(request)
    else:
        class Fixed(datetime.datetime):
            @classmethod
            def utcnow(cls):
                return when
        with mock.patch.object(auth.datetime, 'datetime', Fixed):
            signer.add_auth(request)
    return request.headers['Authorization']


for spec in json.load(sys.stdin):
    print(authorization(spec))
