// The walk with its install root as a parameter: what listdir runs with
// DST_ROOT, and what the unit tests run on a scratch directory.
#pragma once

#include <string>

namespace mirror {

// Mirrors the directory sourceRoot + relativePath into installRoot +
// relativePath, depth first, as listdir does into DST_ROOT.
void mirrorTree(const std::string& sourceRoot, const std::string& relativePath,
                const std::string& installRoot);

}  // namespace mirror
