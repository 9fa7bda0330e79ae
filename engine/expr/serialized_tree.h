// The serialized expression tree: how a tree travels between a remote client
// and the database server as one byte block (filters, computed columns).
//
// Block: node records in pre-order (root, its left subtree, its right
// subtree, then each argument subtree). A record is 19 items, each a 32-bit
// little-endian length and that many bytes:
//   Text, Kind(1), Op(1), OptimizeLevel(1), Name(0-255), FieldNo(2), Size(4),
//   Value(Size bytes), IsNull(1), CompareLength(4), IgnoreCase(1),
//   ReservedFlag(1), DataType(1), SubType(1), Scale(1), LeftOffset(4),
//   RightOffset(4), argument count(4), ArgumentsOffset(4)
// i.e. 111 bytes plus the text, name and value. Offsets only mark presence
// (0 = none); the pre-order layout places each subtree.
//
// A block is untrusted: the reader checks every item length, count and the
// nesting against the block and raises an engine error for a bad one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/error_codes.h"
#include "engine/expr/exp_token.h"

namespace kvdb {

// Bytes of a record without its text, name and value.
constexpr size_t kWireRecordFixedSize = 111;
// Peers of this engine version or older number node kinds the old way.
constexpr uint32_t kOldWireKindsVersion = 40500;

// Appends the block of `root` to `buffer`; returns its length (0 for nil).
size_t WriteExpressionTree(const TExpToken* root, std::vector<uint8_t>& buffer);

// Reads a block; nil for an empty block. The caller owns the tree. A block
// that is cut short, has lengths or counts that do not fit, trailing bytes,
// or nests deeper than kMaxExpressionDepth raises `error_code` (by default
// the invalid-request error of the remote protocol).
TExpToken* ReadExpressionTree(const uint8_t* block, size_t size, uint16_t error_code = KVDB_REMOTEINVREQUEST);

// The shape a tree read from a peer must have before anything evaluates it:
// known kinds and ids (in-memory numbering, so after ExpressionKindsFromWire
// for an old peer), the operands each kind needs, no empty arguments, and at
// least the arguments each operator and function reads. Raises `error_code`.
void CheckExpressionShape(const TExpToken* root, uint16_t error_code = KVDB_REMOTEINVREQUEST);

// Renumber every node kind in place for (to) or from a peer of version
// kOldWireKindsVersion or older. Nil does nothing.
void ExpressionKindsToWire(TExpToken* root);
void ExpressionKindsFromWire(TExpToken* root);

}  // namespace kvdb
