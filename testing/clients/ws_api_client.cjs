// An independent control-API client (node's `ws`, installed in testing/node) for the tests.
//
// Usage: node ws_api_client.cjs PORT TOKEN
// Connects over IPv6 loopback and runs the request/update scenario; prints "ok" and exits 0 when every check
// held, else prints what differed and exits 1. The test driving the harness pushes a snapshot with card 1's
// "on" changed whenever it sees this client's level write as a "ws-api:set" event.
'use strict';

const path = require('path');
const WebSocket = require(path.join(__dirname, '..', 'node', 'node_modules', 'ws'));

const TIMEOUT_MS = 10000;
const [port, token] = process.argv.slice(2);

function fail(what) {
  console.log(`FAILED: ${what}`);
  process.exit(1);
}

function check(condition, what) {
  if (!condition) fail(what);
}

// Offering compression checks that the server declines it.
const ws = new WebSocket(`ws://[::1]:${port}/`, { perMessageDeflate: true });
const inbox = [];
let waiting = null;

ws.on('message', (data, isBinary) => {
  check(!isBinary, 'binary message from the server');
  inbox.push(data.toString('utf8'));
  if (waiting) waiting();
});
ws.on('error', (error) => fail(`socket error: ${error.message}`));

function next() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => fail('no message within the time-out'), TIMEOUT_MS);
    const take = () => {
      if (inbox.length === 0) return;
      clearTimeout(timer);
      waiting = null;
      resolve(inbox.shift());
    };
    waiting = take;
    take();
  });
}

// Update messages that arrived while a reply was awaited: a push may come between a request and its reply.
const updates = [];

async function replyTo() {
  for (;;) {
    const text = await next();
    if (JSON.parse(text).method !== 'update') return text;
    updates.push(text);
  }
}

async function exchange(request, expected) {
  ws.send(request);
  const reply = await replyTo();
  check(reply === expected, `${request} -> ${reply}, expected ${expected}`);
}

async function scenario() {
  check(ws.extensions === '', `extensions negotiated: ${ws.extensions}`);
  await exchange('{"msgID":"a","method":"get","path":"/general/_firmware_version"}',
    '{"method":"get","msgID":"a","path":"/general/_firmware_version","payload":"35.0924","success":true}');
  await exchange(`{"msgID":1,"method":"auth","token":${JSON.stringify(token + 'x')}}`,
    '{"error":{"code":1281,"message":"authentication failed"},"method":"auth","msgID":1,"success":false}');
  await exchange(`{"msgID":2,"method":"auth","token":${JSON.stringify(token)}}`,
    '{"method":"auth","msgID":2,"success":true}');
  await exchange('{"msgID":3,"method":"subscribe","path":"/audio/mixers/0/faders/1/on"}',
    '{"method":"subscribe","msgID":3,"path":"/audio/mixers/0/faders/1/on","success":true}');

  const pong = new Promise((resolve) => ws.once('pong', resolve));
  ws.ping(Buffer.from('abc'));
  const data = await Promise.race([pong, new Promise((_, reject) => setTimeout(reject, TIMEOUT_MS))])
    .catch(() => fail('no pong'));
  check(data.toString() === 'abc', `pong carried ${data}`);

  ws.send('not json');
  await exchange('{"msgID":4,"method":"set","path":"/audio/mixers/0/faders/2/fader","payload":-12.0}',
    '{"method":"set","msgID":4,"path":"/audio/mixers/0/faders/2/fader","payload":-12.0,"success":true}');

  const update = updates.length > 0 ? updates.shift() : await next();
  const message = JSON.parse(update);
  check(message.method === 'update' && Object.keys(message).length === 2, update);
  const faders = message.payload.audio.mixers['0'].faders;
  check(Object.keys(faders).join() === '1' && Object.keys(faders['1']).join() === 'on', update);

  const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
  ws.close(1000);
  const code = await closed;
  check(code === 1000, `close code ${code}`);
  console.log('ok');
  process.exit(0);
}

ws.once('open', () => scenario().catch((error) => fail(error.stack || String(error))));
setTimeout(() => fail('scenario did not finish'), 6 * TIMEOUT_MS).unref();
