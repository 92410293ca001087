#!/usr/bin/env node
'use strict';
// Makes sure the package has a native module that loads on this machine.
//
//   node scripts/install.js             npm's install step: keeps a prebuilt module that loads
//                                       (prebuilds/<platform>-<arch>/), otherwise builds one from
//                                       source into build/Release
//   node scripts/install.js --prebuild  npm's prepare step (before packing, and in the clone of a git
//                                       dependency): builds the Release module into
//                                       prebuilds/<platform>-<arch>/, the ONNX Runtime and protobuf-lite
//                                       libraries beside it
//
// Building needs the source tree (a checkout or a git dependency), CMake, a C++20 compiler and a
// few Debian -dev packages; what is missing is named before anything is compiled. Set
// npm_config_build_from_source=true (npm install --build-from-source) to build even when a
// prebuilt module loads.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.resolve(__dirname, '..');
// The target the loader looks for (npm's --arch/--platform settings, as node-gyp-build reads them).
const PLATFORM = process.env.npm_config_platform || process.platform;
const ARCH = process.env.npm_config_arch || process.arch;
const TUPLE = `${PLATFORM}-${ARCH}`;
const BUILD_DIR = path.join(ROOT, 'build-release');
const ORT_LIBRARY = 'libonnxruntime.so.1';
const PREBUILT_NAME = 'vesk.napi.glibc.node';
const { DEBIAN_PACKAGES, noModuleMessage } = require(path.join(ROOT, 'lib', 'native', 'platform.js'));

class InstallError extends Error {}

function log(line) {
  process.stderr.write(line.startsWith('vesk: ') ? `${line}\n` : `vesk: ${line}\n`);
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not in this folder
    }
  }
  return null;
}

// Runs a program; its output goes to our standard error so that npm shows it on failure.
function run(program, args, options = {}) {
  const result = spawnSync(program, args, { cwd: ROOT, stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8', ...options });
  if (result.error) throw new InstallError(`could not run ${program}: ${result.error.message}`);
  if (result.status !== 0) {
    process.stderr.write(result.stdout + result.stderr);
    throw new InstallError(`${program} ${args.join(' ')} failed (exit status ${result.status})`);
  }
  return result.stdout;
}

// The module file this package would load, or null when there is none for this machine; `tried`
// gets a line for each place that holds none.
function findModule(tried) {
  const candidates = ['bin', 'Release'].map((dir) => path.join(ROOT, 'build', dir, 'vesk.node'));
  const local = candidates.find(fs.existsSync);
  if (local) return local;
  tried.push(`${candidates.map((file) => path.relative(ROOT, file)).join(', ')}: not built`);
  try {
    return require('node-gyp-build').path(ROOT);
  } catch {
    let held = [];
    try {
      held = fs.readdirSync(path.join(ROOT, 'prebuilds'));
    } catch {
      // no prebuilt modules at all
    }
    tried.push(held.length > 0 ? `prebuilds/: a module for ${held.join(', ')} only, none for ${TUPLE}`
      : 'prebuilds/: no prebuilt module in this package');
    return null;
  }
}

// Null when the module loads, otherwise why it does not.
function loadProblem(file) {
  try {
    require(file);
    return null;
  } catch (e) {
    return e.message.split('\n')[0];
  }
}

function cmakeVersion(cmake) {
  const out = spawnSync(cmake, ['--version'], { encoding: 'utf8' }).stdout || '';
  const match = /(\d+)\.(\d+)/.exec(out);
  return match ? [Number(match[1]), Number(match[2])] : null;
}

// The tools a build needs, or an error naming every one that is missing.
function buildTools() {
  const missing = [];
  if (!fs.existsSync(path.join(ROOT, 'CMakeLists.txt'))) {
    throw new InstallError('this package holds no sources to build the native module from');
  }
  const cmake = onPath('cmake');
  const version = cmake && cmakeVersion(cmake);
  if (!cmake) missing.push('cmake (3.22 or newer)');
  else if (!version || version[0] < 3 || (version[0] === 3 && version[1] < 22)) {
    missing.push(`cmake 3.22 or newer (found ${version ? version.join('.') : 'an unknown version'})`);
  }
  const compiler = process.env.CXX ? onPath(process.env.CXX) || (fs.existsSync(process.env.CXX) && process.env.CXX)
    : ['c++', 'g++', 'clang++'].map(onPath).find(Boolean);
  if (!compiler) {
    missing.push(process.env.CXX ? `the C++ compiler CXX=${process.env.CXX}` : 'a C++20 compiler (c++, g++ or clang++)');
  }
  const generator = onPath('ninja') ? 'Ninja' : onPath('make') ? 'Unix Makefiles' : null;
  if (!generator) missing.push('ninja or make');
  for (const tool of ['bash', 'npm', 'tar']) {
    if (!onPath(tool)) missing.push(tool);
  }
  if (missing.length > 0) {
    throw new InstallError(`cannot build the native module from source: missing ${missing.join(', ')}. ` +
      `On Debian or Ubuntu: apt-get install ${DEBIAN_PACKAGES} ninja-build`);
  }
  return { cmake, generator };
}

// The ONNX Runtime shared library to ship beside the module: from the onnxruntime-node package
// when one is installed, otherwise extracted from that package's tarball into third_party/.
function ortLibrary() {
  const inner = path.join('bin', 'napi-v6', PLATFORM, ARCH, ORT_LIBRARY);
  try {
    const found = path.join(path.dirname(require.resolve('onnxruntime-node/package.json', { paths: [ROOT] })), inner);
    if (fs.existsSync(found)) return found;
  } catch {
    // not installed: fetch it below
  }
  const fetched = path.join(ROOT, 'third_party', 'onnxruntime', 'lib', ORT_LIBRARY);
  if (fs.existsSync(fetched)) return fetched;
  const version = require(path.join(ROOT, 'package.json')).devDependencies['onnxruntime-node'];
  log(`fetching the ONNX Runtime library (onnxruntime-node@${version}) ...`);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-ort-'));
  try {
    const tarball = run('npm', ['pack', '--silent', `onnxruntime-node@${version}`], { cwd: work }).trim().split('\n').pop();
    const member = path.posix.join('package', 'bin', 'napi-v6', PLATFORM, ARCH, ORT_LIBRARY);
    run('tar', ['-xzf', path.join(work, tarball), '-C', work, member]);
    fs.mkdirSync(path.dirname(fetched), { recursive: true });
    fs.copyFileSync(path.join(work, member), `${fetched}.part`);
    fs.renameSync(`${fetched}.part`, fetched);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return fetched;
}

// Builds the Release module and returns the folder holding it and the ONNX Runtime library.
function buildFromSource() {
  const { cmake, generator } = buildTools();
  if (!fs.existsSync(path.join(ROOT, 'third_party', 'onnxruntime', 'include', 'onnxruntime_c_api.h'))) {
    log('fetching the ONNX Runtime C API headers ...');
    run('bash', [path.join(ROOT, 'scripts', 'fetch_onnxruntime_headers.sh')]);
  }
  const configure = ['-S', ROOT, '-B', BUILD_DIR, '-DCMAKE_BUILD_TYPE=Release', '-DVESK_BUILD_TESTS=OFF',
    `-DVESK_ORT_LIBRARY=${ortLibrary()}`];
  if (!fs.existsSync(path.join(BUILD_DIR, 'CMakeCache.txt'))) configure.push('-G', generator);
  log(`building the native module from source in ${BUILD_DIR} ...`);
  try {
    run(cmake, configure);
  } catch (e) {
    throw new InstallError(`${e.message}. The build needs the Debian packages ${DEBIAN_PACKAGES} ` +
      '(or their equivalents) and the Node.js headers; see the CMake messages above');
  }
  const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL ||
    String(Math.min(8, typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length));
  run(cmake, ['--build', BUILD_DIR, '-j', jobs, '--target', 'vesk_addon', 'vesk_ort_runtime']);
  return path.join(BUILD_DIR, 'bin');
}

// Copies the module and the runtime library into `dest`, each put in place by a rename.
// `bundled` are further [source path, name] pairs to lay beside them.
function place(built, dest, moduleName, bundled = []) {
  fs.rmSync(dest, { recursive: true, force: true });
  fs.mkdirSync(dest, { recursive: true });
  const files = [[path.join(built, ORT_LIBRARY), ORT_LIBRARY], [path.join(built, 'vesk.node'), moduleName], ...bundled];
  for (const [from, to] of files) {
    fs.copyFileSync(from, path.join(dest, `${to}.part`));
    fs.renameSync(path.join(dest, `${to}.part`), path.join(dest, to));
  }
  return path.join(dest, moduleName);
}

// The shared libraries a prebuilt module carries beside it (the module looks there first): the
// protobuf-lite runtime it links, whose soname differs between distributions. [path, soname] pairs,
// from where the build machine's loader finds them.
function bundledLibraries(module) {
  const found = [];
  for (const line of run('ldd', [module]).split('\n')) {
    const match = /^\s*(libprotobuf-lite\.so\.\d+) => (\S+)/.exec(line);
    if (match) found.push([fs.realpathSync(match[2]), match[1]]);
  }
  return found;
}

function install() {
  const fromSource = ['true', 'vesk'].includes(process.env.npm_config_build_from_source);
  const tried = [];
  const found = fromSource ? null : findModule(tried);
  if (found) {
    const problem = loadProblem(found);
    if (problem === null) return;
    tried.push(`${path.relative(ROOT, found)}: does not load: ${problem}`);
  }
  if (!fs.existsSync(path.join(ROOT, 'CMakeLists.txt'))) {
    throw new InstallError(noModuleMessage(tried, { platform: PLATFORM, arch: ARCH }));
  }
  if (found) log(`${tried[tried.length - 1]}; building one from source`);
  const file = place(buildFromSource(), path.join(ROOT, 'build', 'Release'), 'vesk.node');
  const problem = loadProblem(file);
  if (problem !== null) throw new InstallError(`the module built from source does not load: ${problem}`);
  log(`built ${path.relative(ROOT, file)}`);
}

function prebuild() {
  if (TUPLE !== `${process.platform}-${process.arch}`) {
    const host = `${process.platform}-${process.arch}`;
    throw new InstallError(`a prebuilt module is built for this machine (${host}), not ${TUPLE}`);
  }
  const built = buildFromSource();
  const bundled = bundledLibraries(path.join(built, 'vesk.node'));
  const file = place(built, path.join(ROOT, 'prebuilds', TUPLE), PREBUILT_NAME, bundled);
  log(`prebuilt ${path.relative(ROOT, file)} (${(fs.statSync(file).size / 1e6).toFixed(1)} MB)`);
}

try {
  if (process.argv[2] === '--prebuild') prebuild();
  else install();
} catch (e) {
  if (!(e instanceof InstallError)) throw e;
  log(e.message);
  process.exitCode = 1;
}
