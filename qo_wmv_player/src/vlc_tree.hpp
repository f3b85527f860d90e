// VlcTree: the node form of a prefix code, read one bit at a time. Kept for
// callers that build codes incrementally; hot paths use `Vlc` (vlc.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vlc.hpp"

namespace wmv {

class VlcTree {
 public:
  VlcTree() : nodes_(1) {}

  // Inserts `length` low bits of `code` (MSB first); a later insertion of the
  // same code overwrites the symbol. Length 0 marks the root.
  void insert(uint32_t code, uint8_t length, uint32_t symbol) {
    size_t node = 0;
    for (int bit = length - 1; bit >= 0; --bit) {
      unsigned b = (code >> bit) & 1;
      if (nodes_[node].child[b] < 0) {
        nodes_[node].child[b] = static_cast<int32_t>(nodes_.size());
        nodes_.push_back({});
      }
      node = static_cast<size_t>(nodes_[node].child[b]);
    }
    nodes_[node].leaf = true;
    nodes_[node].symbol = symbol;
  }

  // Nothing when the bits form no code of the tree or the data ends inside one.
  std::optional<uint32_t> read(VideoBitReader& br) const {
    size_t node = 0;
    for (;;) {
      if (nodes_[node].leaf) return nodes_[node].symbol;
      if (br.at_end()) return std::nullopt;
      int32_t next = nodes_[node].child[br.read_bit()];
      if (next < 0) return std::nullopt;
      node = static_cast<size_t>(next);
    }
  }

 private:
  struct Node {
    int32_t child[2] = {-1, -1};
    bool leaf = false;
    uint32_t symbol = 0;
  };
  std::vector<Node> nodes_;
};

inline std::optional<uint32_t> read_vlc_tree_symbol(const VlcTree& tree, VideoBitReader& br) {
  return tree.read(br);
}

}  // namespace wmv
