// The expression node and the structural tree helpers (copy, free, equality,
// depth, last positioned token). Trees can be deep (a long OR chain is one
// level per term), so every walk here keeps its own stack instead of recursing.
#include "engine/expr/exp_token.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/coding.h"

namespace kvdb {

// Maps one byte without consulting any locale, so the result is the same on every machine. Lower
// case sits 32 above upper case in both the ASCII and accented ranges, so 0xE9 becomes 0xC9. 0xF7
// is the division sign and must stay out, or it would turn into the multiplication sign 0xD7. A
// byte with no capital in the code page, such as 0xDF, comes back unchanged.
uint8_t UpperChar1252(uint8_t c) {
  if (c >= 'a' && c <= 'z') return uint8_t(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return uint8_t(c - 32);
  switch (c) {
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return c;
  }
}

// Folding works byte for byte and never changes a length, so names of different sizes can be
// rejected before the loop.
bool SameNameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperChar1252(uint8_t(a[i])) != UpperChar1252(uint8_t(b[i]))) return false;
  }
  return true;
}

TExpToken::TExpToken() = default;

TExpToken::~TExpToken() = default;

void TExpToken::SetStringValue(std::string_view s) {
  // Sizes are 32-bit; a longer text is cut rather than overflowing the count.
  size_t len = std::min<size_t>(s.size(), size_t(UINT32_MAX) - 1);
  DataType = dtString;
  // The size counts the terminating zero: "abc" gives 4, and an empty text gives 1.
  SetValueSize(uint32_t(len + 1));
  EnsureCapacity(uint32_t(len + 1));
  if (len) std::memcpy(data(), s.data(), len);
  data()[len] = 0;
}

// Afterwards both nodes point at the same operands and arguments, whose Parent still names the
// other node. Before either tree is freed, one side must give up those links, or the children
// would be deleted twice.
void TExpToken::Assign(const TExpToken& other) {
  if (&other == this) return;
  Text = other.Text;
  Kind = other.Kind;
  Op = other.Op;
  OptimizeLevel = other.OptimizeLevel;
  EstimatedRows = other.EstimatedRows;
  EstimatedCost = other.EstimatedCost;
  ChainDepth = other.ChainDepth;
  Name = other.Name;
  FieldNo = other.FieldNo;
  TableName = other.TableName;
  Source = other.Source;
  SubQuery = other.SubQuery;
  AssignValue(other);
  CompareLength = other.CompareLength;
  IgnoreCase = other.IgnoreCase;
  ReservedFlag = other.ReservedFlag;
  Parent = other.Parent;
  Left = other.Left;
  Right = other.Right;
  Arguments = other.Arguments;
}

bool TExpToken::SameAs(const TExpToken& other) const {
  if (Kind != other.Kind || Op != other.Op || CompareLength != other.CompareLength || IgnoreCase != other.IgnoreCase ||
      ReservedFlag != other.ReservedFlag || DataType != other.DataType || SubType != other.SubType ||
      Size != other.Size || Scale != other.Scale) {
    return false;
  }
  if (!SameNameText(Name, other.Name) || !SameNameText(TableName, other.TableName)) return false;
  // Only constants compare their bytes; in other nodes the buffer merely holds the value of the
  // last evaluation, which says nothing about the expression itself.
  if (Kind == ekConstant) {
    if (IsNull != other.IsNull) return false;
    // Size is a public field; never compare past either buffer.
    if (Size > ValueCapacity() || Size > other.ValueCapacity()) return false;
    if (Size > 0 && std::memcmp(data(), other.data(), Size) != 0) return false;
  }
  return true;
}

// The operand held before is neither freed nor detached, so the caller must already have moved or
// freed it. The same goes for SetRight and SetArgument.
void TExpToken::SetLeft(TExpToken* child) {
  Left = child;
  if (child) child->Parent = this;
}

void TExpToken::SetRight(TExpToken* child) {
  Right = child;
  if (child) child->Parent = this;
}

void TExpToken::AddArgument(TExpToken* child) {
  Arguments.push_back(child);
  if (child) child->Parent = this;
}

// Call it only on a node held as Left or Right: whatever is not the parent's Left is taken to be
// its Right, and argument slots are not searched. A root is left alone.
void TExpToken::ReplaceWith(TExpToken* other) const {
  if (!Parent) return;
  if (Parent->Left == this)
    Parent->Left = other;
  else
    Parent->Right = other;
}

void TExpToken::AdoptChildren() {
  if (Left) Left->Parent = this;
  if (Right) Right->Parent = this;
  for (TExpToken* a : Arguments)
    if (a) a->Parent = this;
}

void TExpToken::SetArgument(size_t i, TExpToken* node) {
  // Setting slot 3 of a one-entry list grows it to four, with slots 1 and 2 null; that is why the
  // walks below test each argument.
  if (i >= Arguments.size()) Arguments.resize(i + 1, nullptr);
  Arguments[i] = node;
  if (node) node->Parent = this;
}

// 513 is 512 characters plus the terminating zero, so a string of Size 513 still travels inline
// and one of 514 becomes a memo.
bool TExpToken::IsParamMemo() const { return (DataType == dtString && Size > 513) || DataType == dtBlob; }

uint8_t TExpToken::GetParamDataType() const { return IsParamMemo() ? uint8_t(dtBlob) : DataType; }
uint8_t TExpToken::GetParamSubType() const { return IsParamMemo() ? uint8_t(dstMemo) : SubType; }
uint32_t TExpToken::GetParamSize() const { return IsParamMemo() ? 8 : Size; }

// The destination needs room for GetParamSize() bytes. For a memo only the first four are written,
// for example 700 for a string of Size 701; the caller fills in the offset that follows.
void TExpToken::GetParamValue(uint8_t* dest) const {
  if (IsParamMemo()) {
    uint32_t len = uint32_t(GetParamMemo().size());
    PutU32(dest, len);
    return;
  }
  uint32_t n = std::min(Size, ValueCapacity());
  if (n > 0) std::memcpy(dest, data(), n);
}

// The view points into this node's buffer and lasts only until the value changes. Strings leave
// out their terminating zero, and the test for Size 0 keeps the subtraction from wrapping around.
std::string_view TExpToken::GetParamMemo() const {
  if (!data()) return {};
  uint32_t len = DataType == dtString ? (Size > 0 ? Size - 1 : 0) : Size;
  len = std::min(len, ValueCapacity());
  return std::string_view(reinterpret_cast<const char*>(data()), len);
}

// ---- whole trees ----

TExpToken* CopyExpression(const TExpToken* node) {
  if (!node) return nullptr;
  TExpToken* root = nullptr;
  // Pairs each source node with the address of the link its copy must fill. Addresses inside
  // Arguments stay valid because Assign has already given that list its final length.
  std::vector<std::pair<const TExpToken*, TExpToken**>> work;
  work.emplace_back(node, &root);
  try {
    while (!work.empty()) {
      auto [src, slot] = work.back();
      work.pop_back();
      auto* copy = new TExpToken();
      copy->Assign(*src);
      copy->Line = src->Line;
      copy->Column = src->Column;
      // Assign shared the source's children; these links must be emptied before the copy joins the
      // new tree, or the handler's cleanup would free source nodes.
      copy->Left = nullptr;
      copy->Right = nullptr;
      std::fill(copy->Arguments.begin(), copy->Arguments.end(), nullptr);
      *slot = copy;
      // Slots point into the copy, which is linked already: a failure below
      // leaves a consistent partial tree that the handler frees.
      if (src->Left) work.emplace_back(src->Left, &copy->Left);
      if (src->Right) work.emplace_back(src->Right, &copy->Right);
      for (size_t i = 0; i < src->Arguments.size(); ++i) {
        if (src->Arguments[i]) work.emplace_back(src->Arguments[i], &copy->Arguments[i]);
      }
    }
  } catch (...) {
    FreeExpression(root);
    throw;
  }
  return root;
}

void FreeExpression(TExpToken*& node) {
  if (!node) return;
  NodeStack<TExpToken*> work;
  work.push(node);
  node = nullptr;
  while (!work.empty()) {
    TExpToken* n = work.pop();
    // Children are pushed before the node is deleted, since their links are read from it. Each
    // node must be reachable by one path only.
    if (n->Left) work.push(n->Left);
    if (n->Right) work.push(n->Right);
    for (TExpToken* a : n->Arguments) {
      if (a) work.push(a);
    }
    delete n;
  }
}

bool ExpressionsEqual(const TExpToken* a, const TExpToken* b) {
  NodeStack<std::pair<const TExpToken*, const TExpToken*>> work;
  work.push({a, b});
  while (!work.empty()) {
    auto [x, y] = work.pop();
    // Two empty slots match; an empty slot against a node does not.
    if (!x || !y) {
      if (x != y) return false;
      continue;
    }
    // Equal argument counts are checked first, so the loop below can index both lists. Operands
    // are compared by side, so a + b differs from b + a.
    if (x->Arguments.size() != y->Arguments.size() || !x->SameAs(*y)) return false;
    work.push({x->Left, y->Left});
    work.push({x->Right, y->Right});
    for (size_t i = 0; i < x->Arguments.size(); ++i) {
      work.push({x->Arguments[i], y->Arguments[i]});
    }
  }
  return true;
}

const TExpToken* LastPositionedToken(const TExpToken* node) {
  if (!node) return nullptr;
  // The recursive rule (later side wins, the right side on a tie) picks the
  // last-visited terminal with the greatest position in a left-to-right walk.
  const TExpToken* best = nullptr;
  std::vector<const TExpToken*> work;
  work.push_back(node);
  while (!work.empty()) {
    const TExpToken* n = work.back();
    work.pop_back();
    // Functions, LIKE, IN and other nodes with arguments count as terminals here: their own
    // position is used and their arguments are not entered.
    if (n->Kind == ekUnary && n->Left) {
      work.push_back(n->Left);
    } else if ((n->Kind == ekBinary || n->Kind == ekPrefixCompare) && n->Left && n->Right) {
      work.push_back(n->Right);  // popped after the left side
      work.push_back(n->Left);
    } else if ((n->Kind == ekBinary || n->Kind == ekPrefixCompare) && (n->Left || n->Right)) {
      work.push_back(n->Left ? n->Left : n->Right);
    } else {
      // With >=, a later visited node wins a tie. For a = 5 with operands at columns 1 and 5 of
      // one line, the constant is returned.
      if (!best || n->Line > best->Line || (n->Line == best->Line && n->Column >= best->Column)) {
        best = n;
      }
    }
  }
  return best;
}

// Each entry carries its own level, so visiting order does not matter. (a + b) * c gives 3;
// arguments count one level below their function, just like operands.
int ExpressionDepth(const TExpToken* node) {
  if (!node) return 0;
  int deepest = 0;
  std::vector<std::pair<const TExpToken*, int>> work;
  work.emplace_back(node, 1);
  while (!work.empty()) {
    auto [n, d] = work.back();
    work.pop_back();
    deepest = std::max(deepest, d);
    if (n->Left) work.emplace_back(n->Left, d + 1);
    if (n->Right) work.emplace_back(n->Right, d + 1);
    for (const TExpToken* a : n->Arguments) {
      if (a) work.emplace_back(a, d + 1);
    }
  }
  return deepest;
}

}  // namespace kvdb
