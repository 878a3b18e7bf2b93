// The file primitives in one include. Every file access by path in the addon goes through
// them: no symbolic link is followed, only real folders and regular single-link files are
// accepted, identities are compared before destructive steps, whole files are written through
// a temporary file and a rename, and folders are created with mode 0700.
//
//   probe.h          identities, folder-chain checks, probing, bounded reads, file hashes
//   atomic.h         atomic writes, copies, renames, removals, folder flushes
//   relative_path.h  project-relative paths resolved under the canonical root
//   hash.h           SHA-256 helpers and the tree hash of a folder
//   errors.h         the codes these refusals carry
#pragma once

#include "file_write/atomic.h"
#include "file_write/errors.h"
#include "file_write/hash.h"
#include "file_write/probe.h"
#include "file_write/relative_path.h"
