'use strict';
// baresip with its FFmpeg modules as the far end of video calls: headless,
// auto-answer, PCMU audio, H.264 (avcodec) video whose camera is a clip of
// the 75 % colour bars (640x480, 15 frames a second) made by ffmpeg, and a
// display that draws nothing. It can place calls (dial). On 127.0.0.1,
// killed with the test process.
const fs = require('fs');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const net = require('net');
const { tempDir, freePort } = require('../engine_support');

async function startBaresipVideo() {
  const dir = tempDir('baresip-video-');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    'pal75bars=size=640x480:rate=15', '-t', '30', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '15',
    path.join(dir, 'clip.mp4')], { stdio: 'ignore', timeout: 30000 });
  const sip = await freePort(2);  // SIP, and SIP over TLS above it
  const rtp = await freePort(4);
  const ctrl = await freePort();
  fs.writeFileSync(path.join(dir, 'config'), [
    'poll_method epoll', `sip_listen 127.0.0.1:${sip}`, 'sip_trans_def udp', 'call_local_timeout 120',
    'call_max_calls 4', 'audio_player aubridge,nil', 'audio_source ausine,440', 'audio_alert aubridge,nil', 'ausrc_srate 48000', 'auplay_srate 48000', 'ausrc_channels 2', 'auplay_channels 2',
    `rtp_ports ${rtp}-${rtp + 3}`, 'rtcp_mux no', 'jitter_buffer_delay 5-10', 'dns_server 127.0.0.1:53',
    `video_source avformat,${dir}/clip.mp4`, 'video_display fakevideo,nil', 'video_size 640x480',
    'video_bitrate 800000', 'video_fps 15.00', 'module_path /usr/lib/baresip/modules', 'module g711.so',
    'module ausine.so', 'module aubridge.so', 'module avcodec.so', 'module avformat.so', 'module fakevideo.so',
    'module_app account.so', 'module_app menu.so', 'module_app ctrl_tcp.so', `ctrl_tcp_listen 127.0.0.1:${ctrl}`, '',
  ].join('\n'));
  fs.writeFileSync(path.join(dir, 'accounts'), `<sip:far@127.0.0.1:${sip}>;regint=0;answermode=auto;audio_codecs=PCMU\n`);
  const out = fs.openSync(path.join(dir, 'baresip.log'), 'w');
  const child = spawn('baresip', ['-v', '-f', dir, '-n', '127.0.0.1'], { stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const kill = () => { try { child.kill('SIGKILL'); } catch { /* gone */ } };
  process.once('exit', kill);
  // Ready once its control port answers and it says so (its start takes
  // longer on a loaded machine).
  const until = Date.now() + 20000;
  for (;;) {
    const up = await new Promise((resolve) => {
      const sock = net.connect(ctrl, '127.0.0.1', () => { sock.destroy(); resolve(true); });
      sock.once('error', () => resolve(false));
    });
    if (up && fs.readFileSync(path.join(dir, 'baresip.log'), 'utf8').includes('baresip is ready.')) break;
    if (Date.now() > until || child.exitCode !== null) {
      kill();
      throw new Error(`baresip did not start: ${fs.readFileSync(path.join(dir, 'baresip.log'), 'utf8')}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    port: sip,
    // Places a call (baresip's control command "dial", as a netstring).
    dial: (uri) => new Promise((resolve, reject) => {
      const body = JSON.stringify({ command: 'dial', params: uri, token: 'dial' });
      const sock = net.connect(ctrl, '127.0.0.1', () => sock.end(`${Buffer.byteLength(body)}:${body},`, resolve));
      sock.once('error', reject);
    }),
    log: () => fs.readFileSync(path.join(dir, 'baresip.log'), 'utf8'),
    stop: async () => {
      child.kill('SIGTERM');
      await new Promise((resolve) => { const t = setTimeout(() => { kill(); resolve(); }, 2000); child.once('exit', () => { clearTimeout(t); resolve(); }); });
    },
  };
}

module.exports = { startBaresipVideo };
