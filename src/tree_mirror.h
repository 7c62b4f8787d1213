// The tree mirror: copies the staging tree into the install tree.
#pragma once

#include <string>

// Root of the staging tree: the new software to install.
inline constexpr char SRC_ROOT[] = "/tmp/build";
// Root of the install tree: where the new software goes.
inline constexpr char DST_ROOT[] = "/opt/kestrune";

// Mirrors the staging directory sourceRoot + relativePath into DST_ROOT, as
// one release, whole or not at all. Depth first: each subdirectory is
// walked before the next entry, and every other entry is installed as
// copyFile does, but that an installed link within the install tree is
// replaced rather than written through; the whole release is prepared
// first, out of sight, and only then takes its names, in walk order, a new
// directory with all it holds in one step. An entry that cannot be prepared
// or must be refused abandons the release: nothing installed changes.
// relativePath is "" at the top and "/a/b" below it. Nothing is reported.
void listdir(const std::string& sourceRoot, const std::string& relativePath);

// Makes one directory at path, only when nothing at all exists there.
// Mode 0777 less the file-creation mask; never creates parents.
void createDir(const std::string& path);

// Installs the bytes of the regular file source at destination, whole or
// not at all. Only a regular source (after following links) is copied, and
// the destination is looked at first, links followed, so that an installed
// link keeps pointing where it did and the file at its end gets the
// content:
//   - nothing there: a new file with the staged file's permission bits
//     (set-user-ID and set-group-ID dropped) less the file-creation mask;
//   - a regular file: replaced whole or not at all, keeping its owner, mode
//     and extended attributes (all but file capabilities and integrity
//     measurements, which describe the old content);
//   - a regular file that is a mount point: rewritten in place, the one case
//     that is not whole or nothing;
//   - anything else, or links that cannot be followed: left alone.
// On any failure the destination is left exactly as it was.
void copyFile(const std::string& source, const std::string& destination);
