#pragma once
// Writing into trees: deep merge of sources at a path, removal of a node, deep copy. Without MakeCopy the
// writes change the target's maps and lists in place (visible to every holder of them).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/errors/errors.hpp"
#include "src/format/structured/path.hpp"
#include "src/format/structured/tree.hpp"

namespace vyn::format::structured {

// How two lists merge: "replace" (incoming wins), "append" (all elements of both), "dedupe" (existing without
// its duplicates, then the new elements of incoming), "squash" (existing, then the new elements of incoming).
// Any other text, the empty one included, is "squash".
using ArrayMergeMode = std::string;
inline const ArrayMergeMode kReplace = "replace";
inline const ArrayMergeMode kAppend = "append";
inline const ArrayMergeMode kDedupe = "dedupe";
inline const ArrayMergeMode kSquash = "squash";

struct MergeOptions {
  bool MakeCopy = false;
  structured::ArrayMergeMode ArrayMergeMode;
};

errors::Result<Tree> MergeWithOptions(const MergeOptions& opts, const Tree& target, const Path& path,
                                      const std::vector<Tree>& sources);
errors::Result<Tree> Merge(const Tree& target, const Path& path, const std::vector<Tree>& sources);

// Removes the node at path; returns the new root and whether something was removed. On any failure the
// target is returned unchanged with false.
std::pair<Tree, bool> Delete(const Tree& target, const Path& path);

// A custom copy: (override, copy). When it overrides, its copy is taken and nothing below is visited.
using CopyFn = std::function<std::pair<bool, Tree>(const Tree&)>;
Tree Copy(const Tree& value, const CopyFn& fn = nullptr);

}  // namespace vyn::format::structured
