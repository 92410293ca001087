#!/usr/bin/env python3
"""Lays a model repository folder into the on-disk cache layout the module reads,
so that tests and offline machines need no Hub:

  CACHE_DIR/models--<owner>--<name>/refs/<revision>          the commit id, no line end
  CACHE_DIR/models--<owner>--<name>/blobs/<etag>             file contents
  CACHE_DIR/models--<owner>--<name>/snapshots/<commit>/<f>   relative links ../../blobs/<etag>

The etag of a file is the sha256 hex digest of its content (the form the Hub
gives large files). The default commit id is a 40-hex digest of the names and
etags of all of the repository's files, so the same repository always gives the
same commit, whatever --only/--skip select. Laying again over an existing cache
is safe: content files are replaced atomically, wrong or dangling links are
replaced, and the ref is rewritten.

Standard library only.

Usage: python3 tools/lay_cache.py REPO_DIR CACHE_DIR [--repo-id Talvix/wordscore_encoder]
           [--revision main] [--commit HEX] [--only f1,f2] [--skip f1,f2]
"""
import argparse
import hashlib
import os
import sys
import tempfile

DEFAULT_REPO_ID = "Talvix/wordscore_encoder"


def repo_folder(repo_id, kind="models"):
    return f"{kind}--{repo_id}".replace("/", "--")


def repository_files(repo_dir):
    """Relative "/"-separated paths of the repository's regular files, sorted;
    names starting with "." (build stamps and the like) are left out."""
    found = []
    for root, dirs, files in os.walk(repo_dir):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        for name in files:
            if name.startswith("."):
                continue
            path = os.path.join(root, name)
            if os.path.isfile(path):
                found.append(os.path.relpath(path, repo_dir).replace(os.sep, "/"))
    return sorted(found)


def file_etag(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def default_commit(etags):
    digest = hashlib.sha1()
    for name in sorted(etags):
        digest.update(f"{name}\0{etags[name]}\n".encode("utf-8"))
    return digest.hexdigest()


def _write_atomically(path, data_path=None, text=None):
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".lay-")
    try:
        with os.fdopen(fd, "wb") as out:
            if data_path is not None:
                with open(data_path, "rb") as src:
                    for chunk in iter(lambda: src.read(1 << 20), b""):
                        out.write(chunk)
            else:
                out.write(text.encode("utf-8"))
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def _link(entry, target):
    os.makedirs(os.path.dirname(entry), exist_ok=True)
    if os.path.islink(entry):
        if os.readlink(entry) == target and os.path.exists(entry):
            return
        os.unlink(entry)
    elif os.path.lexists(entry):
        raise RuntimeError(f"{entry} exists and is not a symbolic link")
    os.symlink(target, entry)


def lay_cache(repo_dir, cache_dir, repo_id=DEFAULT_REPO_ID, revision="main", commit=None,
              only=None, skip=None):
    """Lays the files and returns (commit id, {filename: snapshot entry path})."""
    names = repository_files(repo_dir)
    if not names:
        raise RuntimeError(f"{repo_dir} holds no files")
    for chosen in (only or []) + (skip or []):
        if chosen not in names:
            raise RuntimeError(f"{chosen} is not a file of {repo_dir}")
    etags = {n: file_etag(os.path.join(repo_dir, n)) for n in names}
    commit = commit or default_commit(etags)
    selected = [n for n in names
                if (only is None or n in only) and (skip is None or n not in skip)]

    root = os.path.join(cache_dir, repo_folder(repo_id))
    entries = {}
    for name in selected:
        blob = os.path.join(root, "blobs", etags[name])
        if not (os.path.isfile(blob) and file_etag(blob) == etags[name]):
            _write_atomically(blob, data_path=os.path.join(repo_dir, name))
        entry = os.path.join(root, "snapshots", commit, *name.split("/"))
        depth = name.count("/")
        _link(entry, "../" * (2 + depth) + "blobs/" + etags[name])
        entries[name] = entry
    _write_atomically(os.path.join(root, "refs", *revision.split("/")), text=commit)
    return commit, entries


def _names(value):
    return [n for n in value.split(",") if n] if value is not None else None


def main(argv=None):
    parser = argparse.ArgumentParser(description="Lay a model repository folder into a cache.")
    parser.add_argument("repo_dir")
    parser.add_argument("cache_dir")
    parser.add_argument("--repo-id", default=DEFAULT_REPO_ID)
    parser.add_argument("--revision", default="main")
    parser.add_argument("--commit", help="commit id (default: derived from the files)")
    parser.add_argument("--only", help="comma-separated files to lay (default: all)")
    parser.add_argument("--skip", help="comma-separated files to leave out")
    args = parser.parse_args(argv)
    if args.commit is not None and (not args.commit or "/" in args.commit
                                    or args.commit in (".", "..")):
        parser.error("--commit must be a plain folder name")
    try:
        commit, entries = lay_cache(args.repo_dir, args.cache_dir, args.repo_id, args.revision,
                                    args.commit, _names(args.only), _names(args.skip))
    except (OSError, RuntimeError) as e:
        print(f"lay_cache: {e}", file=sys.stderr)
        return 1
    print(f"{commit} {len(entries)} file(s) in "
          f"{os.path.join(args.cache_dir, repo_folder(args.repo_id))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
