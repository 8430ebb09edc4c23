'use strict';
// What a program started by the backend inherits from the SIP core: nothing.
// A backend (a Node.js process) in a call, with its store open and its log
// files written, spawns a child; the child holds none of the descriptors the
// add-on opened (SIP transport sockets and an accepted TCP connection, RTP
// and RTCP, libre's epoll and pipes, the logs, the store): it holds what a
// child spawned before `initialize` holds. The backend then shuts down and
// exits while the child lives on, and a new process takes the SIP port.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const fs = require('fs');
const { mainBinary, runChild } = require('./support');
const { tempDir, freePort } = require('./engine_support');

const core = require(mainBinary());

// The backend: a placed call over UDP, or over TCP a call from a caller that
// connects to the engine's port. It prints what /proc showed, as JSON.
function backendScript(transport, port) {
  return `
const { spawn } = require('child_process');
const fs = require('fs');
const { mainBinary } = require(${JSON.stringify(path.join(__dirname, 'support'))});
const { openFiles, socketsOnPort } = require(${JSON.stringify(path.join(__dirname, 'engine_support'))});
const { CallRig, startCaller } = require(${JSON.stringify(path.join(__dirname, 'call_support'))});
const core = require(mainBinary());
const transport = ${JSON.stringify(transport)};

// A child that outlives this process, and what it holds once it runs sleep.
async function spawnChild() {
  const child = spawn('sleep', ['60'], { detached: true, stdio: 'ignore' });
  child.unref();
  // Once sleep sleeps (state S), it has closed the files it opened itself.
  const end = Date.now() + 5000;
  const stat = () => { try { return fs.readFileSync('/proc/' + child.pid + '/stat', 'utf8'); } catch { return ''; } };
  while (!/^\\d+ \\(sleep\\) S /.test(stat())) {
    if (Date.now() > end) throw new Error('the child did not start sleeping: ' + stat());
    await new Promise((r) => setTimeout(r, 5));
  }
  return { pid: child.pid, files: openFiles(child.pid) };
}

(async () => {
  const baseline = await spawnChild();
  process.kill(baseline.pid, 'SIGKILL');
  const before = openFiles(process.pid);
  const rig = new CallRig(core);
  await rig.start({ transport, port: ${port} });
  let caller = null;
  if (transport === 'udp') {
    core.makeCall({ Number: '2001' });
  } else {
    caller = await startCaller('call_caller.xml', rig.agentAddress, { transport });
    core.answerCall((await rig.waitEvent('incoming-call')).CallId);
  }
  await rig.waitEvent('call-connected');
  // Our SDP (in the INVITE the exchange got, or the answer the caller got)
  // names the RTP port; RTCP is on the next one.
  const sdp = (caller || rig.exchange).messages().find((m) => m.dir === 'received' && /^m=audio /m.test(m.text));
  const rtpPort = Number(/^m=audio (\\d+)/m.exec(sdp.text)[1]);
  const during = openFiles(process.pid);
  const child = await spawnChild();
  console.log(JSON.stringify({ baseline: baseline.files, before, during, child: child.files, childPid: child.pid,
    dbPath: rig.dbPath, sip: socketsOnPort(${port}, transport),
    rtp: socketsOnPort(rtpPort, 'udp'), rtcp: socketsOnPort(rtpPort + 1, 'udp') }));
  await rig.stop();
  if (caller) await caller.stop();
})().catch((e) => { console.error(e); process.exit(3); });
`;
}

const targetOf = (entry) => entry.slice(entry.indexOf(' ') + 1);

for (const transport of ['udp', 'tcp']) {
  test(`a child spawned during a call over ${transport} holds nothing of the add-on's, and the port is free once the backend exits`, async () => {
    const port = await freePort();
    let childPid = 0;
    try {
      const r = runChild(backendScript(transport, port), 60000);
      assert.strictEqual(r.signal, null, r.stderr);
      assert.strictEqual(r.status, 0, r.stderr);
      const out = JSON.parse(r.stdout.trim().split('\n').shift());
      childPid = out.childPid;

      // What the add-on opened: the backend's descriptors during the call that
      // it did not have before initialize (by number and target: Node.js has
      // epoll descriptors of its own).
      const before = new Set(out.before);
      const opened = out.during.filter((e) => !before.has(e));
      const openedTargets = opened.map(targetOf);
      // The logs are in the day's folder of the log folder, the store beside them.
      const logDir = path.dirname(out.dbPath);
      for (const file of ['native-bridge.log', 'sip.log', 'app.log']) {
        assert.ok(openedTargets.some((t) => path.dirname(path.dirname(t)) === logDir && path.basename(t) === file),
          `${file} open: ${opened}`);
      }
      assert.ok(openedTargets.includes(out.dbPath), `the store open: ${opened}`);
      assert.ok(openedTargets.includes('anon_inode:[eventpoll]'), `libre's epoll: ${opened}`);
      assert.ok(openedTargets.some((t) => t.startsWith('pipe:')), `libre's pipes: ${opened}`);
      // The sockets on the SIP port (over TCP: the listener and the caller's
      // connection), of RTP and of RTCP.
      const held = (sockets) => sockets.filter((s) => openedTargets.includes(s));
      assert.ok(held(out.sip).length >= (transport === 'tcp' ? 2 : 1), `SIP sockets ${out.sip}: ${opened}`);
      assert.ok(held(out.rtp).length >= 1 && held(out.rtcp).length >= 1, `RTP and RTCP sockets: ${opened}`);

      // The child holds what a child spawned before initialize held, and
      // nothing the add-on opened.
      assert.deepStrictEqual(out.child.filter((e) => opened.includes(e)), [], 'descriptors of the add-on in the child');
      assert.deepStrictEqual(out.child.slice().sort(), out.baseline.slice().sort());

      // The backend has ended; the child runs on and a new process takes the port.
      assert.ok(fs.existsSync(`/proc/${childPid}`), 'the child outlived the backend');
      assert.strictEqual(core.initialize({ logDir: tempDir('child-fds-'), localPort: port, transport }, () => {}), true,
        `initialize on ${transport} port ${port} while the backend's child runs`);
      assert.strictEqual(core.shutdown(), true);
    } finally {
      if (childPid) {
        try {
          process.kill(childPid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    }
  });
}
