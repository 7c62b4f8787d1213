// The tree mirror: copies the staging tree into the install tree.
#pragma once

#include <string>

// Root of the staging tree: the new software to install.
inline constexpr char SRC_ROOT[] = "/tmp/build";
// Root of the install tree: where the new software goes.
inline constexpr char DST_ROOT[] = "/opt/kestrune";

// Mirrors the directory sourceRoot + relativePath into DST_ROOT +
// relativePath, depth first: each subdirectory is created and walked before
// the next entry, every other entry is handed to copyFile. relativePath is ""
// at the top and "/a/b" below it. Failures are silent and the walk goes on.
void listdir(const std::string& sourceRoot, const std::string& relativePath);

// Makes a directory at path (mode 0777 less the file-creation mask) when
// nothing at all exists there; never creates parents.
void createDir(const std::string& path);

// Installs the bytes of source at destination, whole or not at all. Only a
// regular source (after following links) is copied; a replaced file keeps its
// mode and owner, a new one gets 0666 less the file-creation mask, and a
// destination link keeps pointing where it did while its target gets the new
// content. On any failure the destination is left exactly as it was.
void copyFile(const std::string& source, const std::string& destination);
