// The files of a site as brezlin-cli finds, reads and replaces them, in
// Node's file system calls. What Node cannot do as the native program does
// (walk by folder descriptors, keep owners, ACLs and extended attributes)
// is said in the CLI's --help.
import {
  accessSync, chmodSync, chownSync, closeSync, constants, fstatSync, fsyncSync, lstatSync, openSync, readdirSync,
  readSync, realpathSync, renameSync, statSync, unlinkSync, writeSync,
} from 'node:fs';
import { randomBytes } from 'node:crypto';
import { Buffer } from 'node:buffer';
import { basename, dirname, join, sep } from 'node:path';

// The C library's messages, so "path: why" reads as brezlin-cli's.
const kErrors = {
  ENOENT: 'No such file or directory', EACCES: 'Permission denied', EPERM: 'Operation not permitted',
  ENOTDIR: 'Not a directory', EISDIR: 'Is a directory', ELOOP: 'Too many levels of symbolic links',
  EMFILE: 'Too many open files', ENFILE: 'Too many open files in system',
  ENAMETOOLONG: 'File name too long', EIO: 'Input/output error', ENOSPC: 'No space left on device',
  EROFS: 'Read-only file system', EBUSY: 'Device or resource busy', ENXIO: 'No such device or address',
  EEXIST: 'File exists', EXDEV: 'Invalid cross-device link', EDQUOT: 'Disk quota exceeded',
  ENOMEM: 'Cannot allocate memory', EAGAIN: 'Resource temporarily unavailable',
};

export function errorText(error) {
  return kErrors[error?.code] ?? error?.message ?? String(error);
}

export const kLinkOutside = 'symbolic link to outside the folders given, not followed';
export const kDanglingLink = 'dangling symbolic link, not followed';

// "larger than 256 MiB, more than a page may hold (--max-page-size raises the limit)"
export function tooLarge(limit) {
  let size = `${limit} bytes`;
  for (const [shift, unit] of [[30, ' GiB'], [20, ' MiB'], [10, ' KiB']]) {
    const step = 2 ** shift;
    if (limit % step === 0) {
      size = `${limit / step}${unit}`;
      break;
    }
  }
  return `larger than ${size}, more than a page may hold (--max-page-size raises the limit)`;
}

function idOf(info) {
  return `${info.dev}:${info.ino}`;
}

// Whether `folder` (a real path) is one of `roots` (real paths) or inside one.
function isInside(folder, roots) {
  return roots.some((root) => folder === root || folder.startsWith(root.endsWith(sep) ? root : root + sep));
}

function joinPath(path, name) {
  return path.endsWith('/') || path.endsWith(sep) ? path + name : path + sep + name;
}

// Names sorted as bytes, as std::sort sorts them.
function byBytes(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

// The files named by `roots`, each once, sorted within each root, and the
// problems of the walk ({path, why, kind: 'unread' | 'outside' | 'dangling'}):
// a root that is a file is taken whatever its name; a link inside a folder
// is followed only where it leads into one of the folders given.
export function listFiles(roots, wanted) {
  const files = [];
  const problems = [];
  const seen = new Set();
  const folders = [];
  for (const root of roots) {
    try {
      if (statSync(root, { bigint: true }).isDirectory()) folders.push(realpathSync(root));
    } catch {
      // Said when the root is visited.
    }
  }
  const open = [];
  let rootIndex = 0;
  const problem = (path, why, kind = 'unread') => problems.push({ path, why, kind });
  const add = (path, way, info) => {
    const id = idOf(info);
    if (seen.has(id)) return;
    seen.add(id);
    files.push({ path, root: rootIndex, way });
  };
  const visitFolder = (path, way, info, throughLink) => {
    const id = idOf(info);
    if (open.includes(id)) {
      problem(path, throughLink ? 'symbolic link loop, not followed'
                                : 'bind mount loop (a folder mounted inside itself), not followed');
      return;
    }
    let names;
    try {
      names = readdirSync(path).sort(byBytes);
    } catch (error) {
      problem(path, errorText(error));
      return;
    }
    open.push(id);
    for (const name of names) visit(joinPath(path, name), way.concat(name), name);
    open.pop();
  };
  const visit = (path, way, name) => {
    let info;
    try {
      info = lstatSync(path, { bigint: true });
    } catch (error) {
      if (wanted(name)) problem(path, errorText(error));
      return;
    }
    const isLink = info.isSymbolicLink();
    if (isLink) {
      try {
        info = statSync(path, { bigint: true });
      } catch (error) {
        if (!wanted(name)) return;
        if (error.code === 'ENOENT' || error.code === 'ENOTDIR') {
          problem(path, kDanglingLink, 'dangling');
        } else {
          problem(path, errorText(error));
        }
        return;
      }
    }
    const isFolder = info.isDirectory();
    if (!isFolder && !wanted(name)) return;
    if (isLink) {
      let target;
      try {
        target = realpathSync(path);
      } catch (error) {
        problem(path, errorText(error));
        return;
      }
      if (!isInside(isFolder ? target : dirname(target), folders)) {
        problem(path, kLinkOutside, 'outside');
        return;
      }
    }
    if (!isFolder) {
      add(path, way, info);
      return;
    }
    visitFolder(path, way, info, isLink);
  };
  for (; rootIndex < roots.length; ++rootIndex) {
    const root = roots[rootIndex];
    let info;
    try {
      info = statSync(root, { bigint: true });
    } catch (error) {
      problem(root, errorText(error));
      continue;
    }
    if (!info.isDirectory()) {
      add(root, [], info);
      continue;
    }
    visitFolder(root, [], info, false);
  }
  return { files, problems, folders };
}

// The whole regular file at `path`: {bytes, info} or {error, missing}.
// Never blocks on a FIFO nor reads a folder or device; `noLinks` refuses a
// link there (for files of our own).
export function readFile(path, maxSize, noLinks = false) {
  let fd;
  try {
    fd = openSync(path, constants.O_RDONLY | (constants.O_NONBLOCK ?? 0) | (noLinks ? (constants.O_NOFOLLOW ?? 0) : 0));
  } catch (error) {
    if (error.code === 'EISDIR') return { error: 'is a folder' };
    if (noLinks && error.code === 'ELOOP') return { error: 'is a symbolic link' };
    return { error: errorText(error), missing: error.code === 'ENOENT' };
  }
  try {
    const info = fstatSync(fd);
    if (info.isDirectory()) return { error: 'is a folder' };
    if (!info.isFile()) return { error: 'not a regular file' };
    if (info.size > maxSize) return { error: tooLarge(maxSize) };
    const bytes = Buffer.allocUnsafe(info.size);
    let got = 0;
    while (got < bytes.length) {
      const n = readSync(fd, bytes, got, bytes.length - got, null);
      if (n === 0) break;
      got += n;
    }
    return { bytes: bytes.subarray(0, got), info };
  } catch (error) {
    return { error: errorText(error) };
  } finally {
    closeSync(fd);
  }
}

function sameFile(a, b) {
  return a.ino === b.ino && a.dev === b.dev && a.size === b.size && a.mtimeMs === b.mtimeMs;
}

// Writes `bytes` to a temporary file beside `path`, flushed, with the mode
// (and, when we may, the owner and group) of the file read, and renames it
// over `path` if the file there is still the one read (`asRead`: {info},
// or {missing: true}). Undefined when done; else {changed} or {why}, and
// nothing changed.
export function replaceFile(path, bytes, asRead) {
  const temporary = join(dirname(path), `.${basename(path)}.${randomBytes(4).toString('hex')}`);
  let fd;
  try {
    fd = openSync(temporary, constants.O_WRONLY | constants.O_CREAT | constants.O_EXCL, 0o644);
  } catch (error) {
    return { why: `cannot create a temporary file next to it: ${errorText(error)}` };
  }
  try {
    for (let done = 0; done < bytes.length;) done += writeSync(fd, bytes, done, bytes.length - done);
    fsyncSync(fd);
    closeSync(fd);
    fd = undefined;
    const info = asRead.info;
    if (info) {
      chmodSync(temporary, info.mode & 0o7777);
      if (process.getuid && (info.uid !== process.getuid() || info.gid !== process.getgid())) {
        try {
          chownSync(temporary, info.uid, info.gid);
        } catch {
          unlinkSync(temporary);
          let writable = true;
          try {
            accessSync(path, constants.W_OK);
          } catch {
            writable = false;
          }
          return {
            why: !writable ? 'not writable by you: left as it is'
              : info.uid !== process.getuid()
                ? 'owned by another user: left as it is, since a new file would be owned by you'
                : 'its group is one you are not in: left as it is, since a new file would change its group',
            notOurs: true,
          };
        }
      }
    }
    let now;
    try {
      now = statSync(path);
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
    }
    if (info ? !now || !sameFile(now, info) : now) {
      unlinkSync(temporary);
      return { changed: true };
    }
    renameSync(temporary, now ? realpathSync(path) : path);
    return undefined;
  } catch (error) {
    if (fd !== undefined) closeSync(fd);
    try {
      unlinkSync(temporary);
    } catch {
      // Gone already.
    }
    return { why: errorText(error) };
  }
}

// "; 2 symbolic links not followed (1 to outside the folders given, 1 dangling)", or "".
export function linksNotFollowed(problems) {
  const outside = problems.filter((p) => p.kind === 'outside').length;
  const dangling = problems.filter((p) => p.kind === 'dangling').length;
  if (outside + dangling === 0) return '';
  const parts = [];
  if (outside > 0) parts.push(`${outside} to outside the folders given`);
  if (dangling > 0) parts.push(`${dangling} dangling`);
  return `; ${outside + dangling} symbolic link${outside + dangling === 1 ? '' : 's'} not followed (${parts.join(', ')})`;
}

export function failsRun(problem, strict) {
  return strict || problem.kind === 'unread';
}
