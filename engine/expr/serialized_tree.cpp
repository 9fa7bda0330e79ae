// Writing and reading the serialized expression tree (format in
// serialized_tree.h). Both walk with their own stack: a block comes from the
// network, and its nesting must cost no more than its bytes allow.
#include "engine/expr/serialized_tree.h"

#include <algorithm>
#include <cstring>

#include "engine/core/coding.h"
#include "engine/core/engine_error.h"

namespace kvdb {

namespace {

constexpr size_t kMaxWireName = 255;
// A later argument's start is not recorded anywhere; it follows the one before.
constexpr uint32_t kUnchecked = UINT32_MAX;

size_t NameLength(const TExpToken& node) { return std::min(node.Name.size(), kMaxWireName); }

uint8_t* PutItem(uint8_t* p, const void* bytes, size_t n) {
  PutU32(p, uint32_t(n));
  if (n) std::memcpy(p + 4, bytes, n);
  return p + 4 + n;
}
uint8_t* PutItem8(uint8_t* p, uint8_t v) { return PutItem(p, &v, 1); }
uint8_t* PutItem16(uint8_t* p, uint16_t v) {
  uint8_t b[2];
  PutU16(b, v);
  return PutItem(p, b, 2);
}
uint8_t* PutItem32(uint8_t* p, uint32_t v) {
  uint8_t b[4];
  PutU32(b, v);
  return PutItem(p, b, 4);
}

// One record at `p`; returns the end. The offsets and count are the caller's.
uint8_t* WriteRecord(const TExpToken& node, uint8_t* p, uint32_t left, uint32_t right, uint32_t argc, uint32_t args) {
  p = PutItem(p, node.Text.data(), node.Text.size());
  p = PutItem8(p, node.Kind);
  p = PutItem8(p, node.Op);
  p = PutItem8(p, node.OptimizeLevel);
  p = PutItem(p, node.Name.data(), NameLength(node));
  p = PutItem16(p, uint16_t(node.FieldNo));
  p = PutItem32(p, node.Size);
  PutU32(p, node.Size);
  p += 4;
  // A Size beyond the buffer (never made by the engine) is padded with zeros.
  uint32_t have = node.Value() ? std::min(node.Size, node.ValueCapacity()) : 0;
  if (have) std::memcpy(p, node.Value(), have);
  std::memset(p + have, 0, node.Size - have);
  p += node.Size;
  p = PutItem8(p, node.IsNull ? 1 : 0);
  p = PutItem32(p, uint32_t(node.CompareLength));
  p = PutItem8(p, node.IgnoreCase);
  p = PutItem8(p, node.ReservedFlag);
  p = PutItem8(p, node.DataType);
  p = PutItem8(p, node.SubType);
  p = PutItem8(p, node.Scale);
  p = PutItem32(p, left);
  p = PutItem32(p, right);
  p = PutItem32(p, argc);
  p = PutItem32(p, args);
  return p;
}

uint32_t WrittenArgumentCount(const TExpToken& node) {
  return uint32_t(
      std::count_if(node.Arguments.begin(), node.Arguments.end(), [](const TExpToken* a) { return a != nullptr; }));
}

// Raises the error a caller chose for a damaged block.
struct RaiseCode {
  uint16_t code;
  void operator()() const { RaiseError(code); }
};

// Reads one record's items, checking each length against the block.
class RecordReader {
 public:
  RecordReader(const uint8_t* block, size_t size, uint16_t code) : in_(block, size, RaiseCode{code}) {}

  size_t position() const { return in_.position(); }

  [[noreturn]] void Corrupt() const { in_.Corrupt(); }

  // An item: its length, then that many bytes.
  std::string_view Item() { return in_.Text(in_.U32()); }
  uint8_t Fixed8() {
    in_.Check(in_.U32() == 1);
    return in_.U8();
  }
  uint16_t Fixed16() {
    in_.Check(in_.U32() == 2);
    return in_.U16();
  }
  uint32_t Fixed32() {
    in_.Check(in_.U32() == 4);
    return in_.U32();
  }

  struct Links {
    uint32_t left, right, argc, args;
  };

  // The 19 items into `node`; the offsets and argument count come back.
  Links Read(TExpToken& node) {
    node.Text.assign(Item());
    node.Kind = Fixed8();
    node.Op = Fixed8();
    node.OptimizeLevel = Fixed8();
    const std::string_view name = Item();
    in_.Check(name.size() <= kMaxWireName);
    node.Name.assign(name);
    node.FieldNo = int16_t(Fixed16());
    const uint32_t value_size = Fixed32();
    const std::string_view value = Item();
    in_.Check(value.size() == value_size);
    node.SetValueSize(value_size);
    node.EnsureCapacity(std::max<uint32_t>(value_size, 1));
    if (value_size) std::memcpy(node.Value(), value.data(), value_size);
    node.IsNull = Fixed8() != 0;
    node.CompareLength = int32_t(Fixed32());
    node.IgnoreCase = Fixed8();
    node.ReservedFlag = Fixed8();
    node.DataType = Fixed8();
    node.SubType = Fixed8();
    node.Scale = Fixed8();
    Links links;
    links.left = Fixed32();
    links.right = Fixed32();
    links.argc = Fixed32();
    links.args = Fixed32();
    return links;
  }

 private:
  RaisingReader<RaiseCode> in_;
};

}  // namespace

size_t TExpToken::WireSize() const { return kWireRecordFixedSize + Text.size() + NameLength(*this) + Size; }

size_t TExpToken::WriteToWire(uint8_t* block, size_t offset) const {
  uint8_t* end = WriteRecord(*this, block + offset, uint32_t(LeftOffset), uint32_t(RightOffset),
                             WrittenArgumentCount(*this), uint32_t(ArgumentsOffset));
  return size_t(end - block);
}

size_t WriteExpressionTree(const TExpToken* root, std::vector<uint8_t>& buffer) {
  if (!root) return 0;
  // Pass 1: pre-order offsets. Each node's links are patched in when its
  // children are reached.
  struct Entry {
    const TExpToken* node;
    size_t offset;
    uint32_t left = 0, right = 0, args = 0;
  };
  enum Link : uint8_t { kRoot, kLeft, kRight, kFirstArgument, kLaterArgument };
  struct Pending {
    const TExpToken* node;
    size_t parent;
    Link link;
  };
  std::vector<Entry> entries;
  std::vector<Pending> work{{root, 0, kRoot}};
  size_t total = 0;
  while (!work.empty()) {
    Pending p = work.back();
    work.pop_back();
    size_t index = entries.size();
    entries.push_back({p.node, total});
    if (total > UINT32_MAX) RaiseError(KVDB_INTERNALLIMIT);
    uint32_t here = uint32_t(total);
    if (p.link == kLeft) entries[p.parent].left = here;
    if (p.link == kRight) entries[p.parent].right = here;
    if (p.link == kFirstArgument) entries[p.parent].args = here;
    total += p.node->WireSize();
    // Pushed in reverse so that left, right, then the arguments come off first.
    bool first = true;
    size_t pushed_from = work.size();
    for (const TExpToken* a : p.node->Arguments) {
      if (!a) continue;
      work.push_back({a, index, first ? kFirstArgument : kLaterArgument});
      first = false;
    }
    std::reverse(work.begin() + std::ptrdiff_t(pushed_from), work.end());
    if (p.node->Right) work.push_back({p.node->Right, index, kRight});
    if (p.node->Left) work.push_back({p.node->Left, index, kLeft});
  }
  // Pass 2: the records.
  size_t start = buffer.size();
  buffer.resize(start + total);
  uint8_t* base = buffer.data() + start;
  for (const Entry& e : entries) {
    WriteRecord(*e.node, base + e.offset, e.left, e.right, WrittenArgumentCount(*e.node), e.args);
  }
  return total;
}

TExpToken* ReadExpressionTree(const uint8_t* block, size_t size, uint16_t error_code) {
  if (!block || size == 0) return nullptr;
  RecordReader reader(block, size, error_code);
  // Each pending subtree has a slot in an already linked node, so a failure
  // anywhere frees exactly what was read.
  struct Pending {
    TExpToken** slot;
    uint32_t offset;  // where the writer said the subtree starts
    int depth;
  };
  TExpToken* root = nullptr;
  std::vector<Pending> work{{&root, 0, 1}};
  try {
    while (!work.empty()) {
      Pending p = work.back();
      work.pop_back();
      if (p.depth > kMaxExpressionDepth) reader.Corrupt();
      if (p.offset != kUnchecked && reader.position() != p.offset) reader.Corrupt();
      auto* node = new TExpToken();
      *p.slot = node;
      RecordReader::Links links = reader.Read(*node);
      // Every subtree takes at least one record, which bounds the count.
      if (links.argc > (size - reader.position()) / kWireRecordFixedSize) reader.Corrupt();
      if ((links.argc == 0) != (links.args == 0)) reader.Corrupt();
      // The layout is pre-order: the offsets must match where subtrees
      // actually start, which is checked as each subtree is reached. The
      // right and argument offsets are known only after the subtrees before
      // them, so they are checked through the work list in that order.
      node->Arguments.assign(links.argc, nullptr);
      for (uint32_t i = links.argc; i-- > 0;) {
        work.push_back({&node->Arguments[i], i == 0 ? links.args : kUnchecked, p.depth + 1});
      }
      if (links.right) work.push_back({&node->Right, links.right, p.depth + 1});
      if (links.left) work.push_back({&node->Left, links.left, p.depth + 1});
    }
  } catch (...) {
    FreeExpression(root);
    throw;
  }
  if (reader.position() != size) {
    FreeExpression(root);
    RaiseError(error_code);
  }
  return root;
}

namespace {

// Fewest arguments an operator or function reads; -1 for an unknown id.
int MinimumArguments(uint8_t kind, uint8_t op) {
  if (kind == ekExtended) {
    switch (op) {
      case opLike:
      case opNotLike:
      case opIn:
      case opNotIn:
      case opInSubQuery:
      case opNotInSubQuery: return 2;
      case opBetween:
      case opNotBetween: return 3;
      default: return -1;
    }
  }
  if (IsAggregateOp(op) || IsExtractOp(op) || (op >= opYearsFromMSecs && op <= opMSecsFromMSecs)) return 1;
  switch (op) {
    case opUpper:
    case opLower:
    case opLength:
    case opCast:
    case opAbs:
    case opRound:
    case opACos:
    case opASin:
    case opATan:
    case opCeiling:
    case opCos:
    case opCot:
    case opDegrees:
    case opExp:
    case opFloor:
    case opLog:
    case opLog10:
    case opRadians:
    case opSign:
    case opSin:
    case opSqrt:
    case opTan:
    case opTruncate:
    case opCoalesce:
    case opLastAutoInc:
    case opIdentCurrent: return 1;
    case opSubstring:
    case opPos:
    case opOccurs:
    case opTrimLeading:
    case opTrimTrailing:
    case opTrimBoth:
    case opLeft:
    case opRight:
    case opRepeat:
    case opConcat:
    case opMod:
    case opATan2:
    case opPower:
    case opNullIf:
    case opTextSearch:
    case opTextOccurs:
    case opCase: return 2;
    case opReplace:
    case opIf:
    case opIfNull: return 3;
    case opPi:
    case opRand:
    case opCurrentDate:
    case opCurrentTime:
    case opCurrentTimestamp:
    case opCurrentGuid:
    case opCustomFunction:
    case opCaseConditions:
    case opCaseResults: return 0;
    default: return -1;
  }
}

bool ShapeValid(const TExpToken* n) {
  for (const TExpToken* a : n->Arguments) {
    if (!a) return false;
  }
  switch (n->Kind) {
    case ekUnary:
      return n->Left && !n->Right && n->Arguments.empty() && (n->Op == opNot || n->Op == opNegate || n->Op == opPlus);
    case ekBinary:
      return n->Left && n->Right && n->Arguments.empty() &&
             (IsComparisonOp(n->Op) || n->Op == opAnd || n->Op == opOr || (n->Op >= opAdd && n->Op <= opDivide) ||
              n->Op == opMod);
    case ekPrefixCompare:
      return n->Left && n->Right && n->Arguments.empty() && (n->Op == opEqual || n->Op == opNotEqual);
    case ekColumn:
    case ekConstant:
    case ekWireOnly: return !n->Left && !n->Right && n->Arguments.empty();
    case ekExtended:
    case ekFunction: {
      if (n->Left || n->Right) return false;
      int least = MinimumArguments(n->Kind, n->Op);
      if (least < 0 || n->Arguments.size() < size_t(least)) return false;
      if (n->Op == opCase) {
        // Conditions and results; one result more than conditions, or as many.
        const TExpToken* c = n->Arguments[0];
        const TExpToken* r = n->Arguments[1];
        if (c->Kind != ekFunction || c->Op != opCaseConditions || r->Kind != ekFunction || r->Op != opCaseResults ||
            r->Arguments.size() < c->Arguments.size() || r->Arguments.size() > c->Arguments.size() + 1) {
          return false;
        }
      }
      return true;
    }
    default: return false;
  }
}

template <typename F>
void RenumberKinds(TExpToken* root, F map) {
  if (!root) return;
  std::vector<TExpToken*> work{root};
  while (!work.empty()) {
    TExpToken* n = work.back();
    work.pop_back();
    n->Kind = map(n->Kind);
    if (n->Left) work.push_back(n->Left);
    if (n->Right) work.push_back(n->Right);
    for (TExpToken* a : n->Arguments) {
      if (a) work.push_back(a);
    }
  }
}

}  // namespace

void CheckExpressionShape(const TExpToken* root, uint16_t error_code) {
  if (!root) return;
  std::vector<const TExpToken*> work{root};
  while (!work.empty()) {
    const TExpToken* n = work.back();
    work.pop_back();
    if (!ShapeValid(n)) RaiseError(error_code);
    if (n->Left) work.push_back(n->Left);
    if (n->Right) work.push_back(n->Right);
    for (const TExpToken* a : n->Arguments) work.push_back(a);
  }
}

void ExpressionKindsToWire(TExpToken* root) {
  RenumberKinds(root, [](uint8_t k) -> uint8_t {
    switch (k) {
      case 4: return 12;
      case 5: return 4;
      case 6: return 5;
      case 7: return 6;
      case 8: return 10;
      default: return k;
    }
  });
}

void ExpressionKindsFromWire(TExpToken* root) {
  RenumberKinds(root, [](uint8_t k) -> uint8_t {
    switch (k) {
      case 4: return 5;
      case 5: return 6;
      case 6: return 7;
      case 10: return 8;
      case 12: return 4;
      default: return k;
    }
  });
}

}  // namespace kvdb
