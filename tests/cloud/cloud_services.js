#!/usr/bin/env node
// Loopback cloud services for the cloud layer's tests, all on 127.0.0.1 with ports the system
// picks: dynalite (DynamoDB), s3rver (S3) and a small stand-in for Cognito Identity's anonymous
// operations and Lambda Invoke; and a forwarding port to dynalite that can be told to lose the
// next answer (GET /__drop_next: the next request is forwarded, then the connection is closed
// without answer). Writes the ports to a file once everything answers, and stops on
// SIGTERM or after a maximum lifetime, so nothing outlives the test run.
//
// The download throttle function "throttle_daz_download_func" answers {"status":"success"} unless a
// test has scripted its reply. Tests run in parallel, so its state is kept per session: the
// configuration uuid at the start of each message's "id" ("{uuid}-{hash}"). Control routes:
//   PUT /__throttle/<uuid>/reply/<type>  body {"payload": <JSON>} or {"raw": "<text>"}, optionally
//                                        with "function_error": "Unhandled"; {} restores the default
//   GET /__throttle/<uuid>/record        every message body of the session, as received (text)
// S3 clients pointed at the stand-in get short bodies: any GET of an object of a configured
// bucket announces 1000 bytes and sends 100 before the connection is closed.
//
// The download switch object (<switch-bucket>/<switch-key>, holding the build's word) is written
// once here, before the ports are published: the tests that need it only read it, as tests in
// other processes may be reading it at the same time (s3rver rewrites an object in place, so a
// reader could see it empty while another test wrote it).
//
// Usage: cloud_services.js <state-dir> <switch-bucket>/<switch-key> <switch-word> <bucket>...
'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const crypto = require('crypto');

const stateDir = process.argv[2];
const switchObject = process.argv[3];
const switchWord = process.argv[4];
const buckets = process.argv.slice(5);
const CREDENTIAL_LIFETIME_S = 4;   // short, so tests see credentials expire
const MAX_LIFETIME_MS = 100 * 60 * 1000;  // longer than any test run

const stats = { GetId: 0, GetCredentialsForIdentity: 0, Invoke: 0, lastInvokeHeaders: {} };
const identities = new Map();  // identity id -> { pool, credentials: number of GetCredentialsForIdentity }
const tokens = new Map();  // session token -> expiry (ms)

function send(res, status, headers, body) {
  res.writeHead(status, Object.assign({ 'Content-Type': 'application/json' }, headers));
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

function cognito(req, res, body) {
  const target = (req.headers['x-amz-target'] || '').split('.').pop();
  let input;
  try { input = JSON.parse(body); } catch (e) { return send(res, 400, {}, { __type: 'SerializationException', message: 'bad JSON' }); }
  if (target === 'GetId') {
    stats.GetId++;
    if (!input.IdentityPoolId) return send(res, 400, {}, { __type: 'InvalidParameterException', message: 'IdentityPoolId missing' });
    const id = 'us-east-1:' + crypto.randomUUID();
    identities.set(id, { pool: input.IdentityPoolId, credentials: 0 });
    return send(res, 200, {}, { IdentityId: id });
  }
  if (target === 'GetCredentialsForIdentity') {
    stats.GetCredentialsForIdentity++;
    const identity = identities.get(input.IdentityId);
    if (!identity) {
      return send(res, 400, {}, { __type: 'com.amazonaws.cognito.identity.model#ResourceNotFoundException', message: 'Identity not found' });
    }
    identity.credentials++;
    const token = 'token-' + crypto.randomBytes(24).toString('base64');
    // A pool whose name ends in "expired-first" hands out expired credentials first.
    const expiredFirst = identity.pool.endsWith('expired-first') && identity.credentials === 1;
    const expiry = Date.now() + (expiredFirst ? -1000 : CREDENTIAL_LIFETIME_S * 1000);
    tokens.set(token, expiry);
    return send(res, 200, {}, {
      IdentityId: input.IdentityId,
      Credentials: { AccessKeyId: 'S3RVER', SecretKey: 'S3RVER', SessionToken: token, Expiration: expiry / 1000 },
    });
  }
  return send(res, 400, {}, { __type: 'UnknownOperationException', message: target });
}

const throttleSessions = new Map();  // uuid -> { replies: { type: script }, record: [body] }

function throttleSession(uuid) {
  if (!throttleSessions.has(uuid)) throttleSessions.set(uuid, { replies: {}, record: [] });
  return throttleSessions.get(uuid);
}

function throttle(res, body, logTail) {
  let message = {};
  try { message = JSON.parse(body); } catch (e) {}
  const id = typeof message.id === 'string' ? message.id : '';
  const session = throttleSession(id.replace(/-[0-9]+$/, ''));
  session.record.push(body);
  const script = session.replies[message.type] || {};
  const headers = { 'X-Amz-Log-Result': logTail, 'X-Amz-Executed-Version': '$LATEST' };
  if (script.function_error) headers['X-Amz-Function-Error'] = script.function_error;
  let payload = JSON.stringify({ status: 'success', message: 'go on' });
  if ('raw' in script) payload = script.raw;
  else if ('payload' in script) payload = JSON.stringify(script.payload);
  return send(res, 200, headers, payload);
}

function throttleControl(req, res, body) {
  const reply = /^\/__throttle\/([^/]+)\/reply\/([a-z]+)$/.exec(req.url);
  if (req.method === 'PUT' && reply) {
    let script;
    try { script = JSON.parse(body || '{}'); } catch (e) { return send(res, 400, {}, { message: 'bad JSON' }); }
    throttleSession(decodeURIComponent(reply[1])).replies[reply[2]] = script;
    return send(res, 200, {}, {});
  }
  const record = /^\/__throttle\/([^/]+)\/record$/.exec(req.url);
  if (req.method === 'GET' && record) return send(res, 200, {}, throttleSession(decodeURIComponent(record[1])).record);
  return send(res, 404, {}, { message: 'no such route' });
}

function lambda(req, res, body, fn) {
  stats.Invoke++;
  const headers = Object.assign({}, req.headers);
  delete headers.authorization;
  delete headers['x-amz-security-token'];
  stats.lastInvokeHeaders = headers;
  const token = req.headers['x-amz-security-token'];
  if (!req.headers.authorization || !token || !tokens.has(token)) {
    return send(res, 403, { 'x-amzn-ErrorType': 'UnrecognizedClientException:' }, { Type: 'User', message: 'The security token included in the request is invalid.' });
  }
  if (tokens.get(token) < Date.now()) {
    return send(res, 403, { 'x-amzn-ErrorType': 'ExpiredTokenException:' }, { Type: 'User', message: 'The security token included in the request is expired' });
  }
  const logTail = Buffer.from('START RequestId\nEND RequestId\n').toString('base64');
  if (fn === 'echo') {
    let payload;
    try { payload = JSON.parse(body); } catch (e) { payload = body; }
    return send(res, 200, { 'X-Amz-Log-Result': logTail, 'X-Amz-Executed-Version': '$LATEST' }, { status: 'ok', echo: payload });
  }
  if (fn === 'throttle_daz_download_func') return throttle(res, body, logTail);
  if (fn === 'crash') {
    return send(res, 200, { 'X-Amz-Function-Error': 'Unhandled', 'X-Amz-Log-Result': logTail }, { errorMessage: 'boom', errorType: 'Error' });
  }
  return send(res, 404, { 'x-amzn-ErrorType': 'ResourceNotFoundException:http://internal.amazon.com/coral/com.amazonaws.lambda/' }, { Type: 'User', Message: 'Function not found: ' + fn });
}

function standIn() {
  return http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const m = /^\/2015-03-31\/functions\/([^/]+)\/invocations$/.exec(req.url);
      if (req.method === 'POST' && m) return lambda(req, res, body, decodeURIComponent(m[1]));
      if (req.method === 'POST' && req.url === '/') return cognito(req, res, body);
      if (req.method === 'GET' && req.url === '/__stats') return send(res, 200, {}, stats);
      if (req.url.startsWith('/__throttle/')) return throttleControl(req, res, body);
      // S3 GetObject of an object of a configured bucket, for a client pointed here: the answer
      // announces 1000 bytes, sends 100 and closes the connection (a body cut short).
      const object = /^\/([^/?]+)\/[^?]+/.exec(req.url);
      if (req.method === 'GET' && object && buckets.includes(decodeURIComponent(object[1]))) {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': '1000' });
        res.write(Buffer.alloc(100, 0x41));
        return setTimeout(() => req.socket.destroy(), 20);
      }
      const id = /^\/__identity\/(.+)$/.exec(req.url);
      if (req.method === 'GET' && id) return send(res, 200, {}, identities.get(decodeURIComponent(id[1])) || {});
      return send(res, 404, {}, { message: 'no such route' });
    });
  });
}

function flakyDynamo(dynamoPort) {
  let dropNext = 0;
  return http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (req.method === 'GET' && req.url === '/__drop_next') {
        dropNext++;
        return send(res, 200, {}, { dropNext });
      }
      const up = http.request({ host: '127.0.0.1', port: dynamoPort, method: req.method, path: req.url, headers: req.headers }, (answer) => {
        const parts = [];
        answer.on('data', (c) => parts.push(c));
        answer.on('end', () => {
          if (dropNext > 0) {
            dropNext--;
            return req.socket.destroy();
          }
          res.writeHead(answer.statusCode, answer.headers);
          res.end(Buffer.concat(parts));
        });
      });
      up.on('error', (e) => send(res, 502, {}, { message: String(e) }));
      up.end(Buffer.concat(chunks));
    });
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function dynamo(port, target, body) {
  const r = await fetch(`http://127.0.0.1:${port}/`, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/x-amz-json-1.0',
      'X-Amz-Target': 'DynamoDB_20120810.' + target,
      'X-Amz-Date': '20240101T000000Z',
      Authorization: 'AWS4-HMAC-SHA256 Credential=S3RVER/20240101/us-east-1/dynamodb/aws4_request, SignedHeaders=host;x-amz-date, Signature=0',
    },
    body: JSON.stringify(body),
  });
  const answer = await r.json();
  if (r.status !== 200) throw new Error(`${target}: ${JSON.stringify(answer)}`);
  return answer;
}

async function createTable(port, name, keys) {
  const attrs = keys.map(([n]) => ({ AttributeName: n, AttributeType: 'S' }));
  const schema = keys.map(([n, t]) => ({ AttributeName: n, KeyType: t }));
  await dynamo(port, 'CreateTable', {
    TableName: name, AttributeDefinitions: attrs, KeySchema: schema,
    ProvisionedThroughput: { ReadCapacityUnits: 5, WriteCapacityUnits: 5 },
  });
  for (;;) {
    const d = await dynamo(port, 'DescribeTable', { TableName: name });
    if (d.Table && d.Table.TableStatus === 'ACTIVE') return;
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function main() {
  fs.mkdirSync(stateDir, { recursive: true });
  const dynalite = require('dynalite')({ createTableMs: 0, deleteTableMs: 0, updateTableMs: 0 });
  const dynamoPort = await listen(dynalite);

  const S3rver = require('s3rver');
  const s3dir = path.join(stateDir, 's3');
  fs.rmSync(s3dir, { recursive: true, force: true });
  fs.mkdirSync(s3dir, { recursive: true });
  const s3 = new S3rver({ port: 0, address: '127.0.0.1', silent: true, directory: s3dir,
                          configureBuckets: buckets.map((name) => ({ name })) });
  const s3Port = (await s3.run()).port;
  // s3rver takes unsigned requests.
  const put = await fetch(`http://127.0.0.1:${s3Port}/${switchObject}`, { method: 'PUT', body: switchWord });
  if (put.status !== 200) throw new Error(`writing the switch object: ${put.status} ${await put.text()}`);

  const stand = standIn();
  const standPort = await listen(stand);

  await createTable(dynamoPort, 'LocalCollectionsDebug', [['uuid', 'HASH'], ['collection_id', 'RANGE']]);
  await createTable(dynamoPort, 'TDC', [['uuid', 'HASH']]);
  await createTable(dynamoPort, 'EngineProgress', [['uuid', 'HASH']]);
  await createTable(dynamoPort, 'Tag', [['uuid', 'HASH']]);
  await createTable(dynamoPort, 'ExternalTag', [['uuid', 'HASH']]);
  // The clients' own scan test, apart from "TDC", which the backend tests re-create.
  await createTable(dynamoPort, 'ScanTest', [['uuid', 'HASH']]);
  const flakyPort = await listen(flakyDynamo(dynamoPort));

  const stop = () => { try { fs.unlinkSync(path.join(stateDir, 'ports.env')); } catch (e) {} process.exit(0); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  setTimeout(stop, MAX_LIFETIME_MS).unref();

  const tmp = path.join(stateDir, 'ports.env.tmp');
  fs.writeFileSync(tmp, `DYNAMODB_PORT=${dynamoPort}\nS3_PORT=${s3Port}\nSTANDIN_PORT=${standPort}\nFLAKY_DYNAMODB_PORT=${flakyPort}\n`);
  fs.renameSync(tmp, path.join(stateDir, 'ports.env'));
}

main().catch((e) => { console.error(e); process.exit(1); });
