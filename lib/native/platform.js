'use strict';
// What the prebuilt native module supports and what a build from source needs, and the message
// given when no native module loads (by the package entry and by the install step).
const SUPPORTED_PLATFORM = 'linux';
const SUPPORTED_ARCH = 'x64';
const MIN_GLIBC = '2.34';
const SUPPORTED = `Linux x64 with glibc ${MIN_GLIBC} or newer (RHEL 9 and its rebuilds, Debian 12, Ubuntu 22.04 ` +
  'and later), libcurl 4 (Debian and Ubuntu: the package libcurl4) and Node.js 18 or newer';
const DEBIAN_PACKAGES = 'build-essential cmake libstemmer-dev libutf8proc-dev nlohmann-json3-dev libcurl4-openssl-dev ' +
  'libprotobuf-dev protobuf-compiler libonnx-dev';
const BUILD_NEEDS = 'CMake 3.22 or newer, a C++20 compiler, Ninja or make and the development files of ' +
  `libstemmer, utf8proc, nlohmann-json, libcurl, protobuf and the ONNX schema (Debian and Ubuntu: apt-get install ${DEBIAN_PACKAGES} ninja-build)`;

// The C library this process runs on: { name: 'glibc', version } or { name: 'another C library' } on
// Linux, null elsewhere.
function libc(platform) {
  if (platform !== 'linux') return null;
  const version = process.report?.getReport?.().header?.glibcVersionRuntime;
  return version ? { name: 'glibc', version } : { name: 'another C library (not glibc)' };
}

function versionBelow(version, minimum) {
  const [a, b] = [version, minimum].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) < (b[i] || 0);
  }
  return false;
}

// How this machine differs from the supported one, or [] when it is of that kind.
function differences(platform = process.platform, arch = process.arch) {
  const found = [];
  if (platform !== SUPPORTED_PLATFORM) found.push(`the system is ${platform}, not Linux`);
  if (arch !== SUPPORTED_ARCH) found.push(`the processor is ${arch}, not x64`);
  const c = libc(platform);
  if (c && c.name !== 'glibc') found.push(`the C library is ${c.name}`);
  else if (c && versionBelow(c.version, MIN_GLIBC)) found.push(`glibc is ${c.version}, older than ${MIN_GLIBC}`);
  return found;
}

// The message when no native module loads: this machine, what was tried, what is supported and
// the two ways out. `tried` lists one line per place looked at.
function noModuleMessage(tried, { platform = process.platform, arch = process.arch, hasSources = false } = {}) {
  const c = libc(platform);
  const machine = `${platform}-${arch}${c ? `, ${c.name}${c.version ? ` ${c.version}` : ''}` : ''}, ` +
    `Node.js ${process.versions.node}`;
  const differs = differences(platform, arch);
  return [
    `vesk: no native module loads on this machine (${machine}).`,
    ...tried.map((line) => `  tried ${line}`),
    `The prebuilt module supports ${SUPPORTED}` +
      (differs.length > 0 ? `; here ${differs.join(', ')}.` : '.'),
    'Two ways out:',
    hasSources
      ? `  - build it from source in this checkout: node scripts/install.js (the Release module alone) or ` +
        `bash tools/setup.sh (a development set-up); it needs ${BUILD_NEEDS};`
      : `  - build it from source: install vesk from a source checkout or as a git dependency ` +
        `(npm install path/to/checkout), which builds it and needs ${BUILD_NEEDS};`,
    '  - or use a supported platform (above).',
  ].join('\n');
}

module.exports = { SUPPORTED, BUILD_NEEDS, DEBIAN_PACKAGES, differences, noModuleMessage };
