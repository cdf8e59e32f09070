/*
 * Keeps a sorted map as linked nodes coloured red or black, which bounds the tree's height.
 * Lookups descend from the root by StringRef::cmp. An insertion hangs a red leaf where the descent
 * ended and InsertColor repairs the colours; a removal unlinks the node and calls RemoveColor when
 * a black one was lost. Two rules must hold between calls: no red node has a red child, and every
 * path down from a node to a null link passes equally many black nodes. Iterators hold a bare node
 * pointer and step through the parent links, so removing the node they stand on in heap mode
 * leaves them dangling.
 */
#include "common/rbtree.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace velk::fs {

namespace {

// The balancing of the classic BSD red-black tree, over nodes with parent links.
#define RB_LEFT(e) ((e)->entry.rbe_left)
#define RB_RIGHT(e) ((e)->entry.rbe_right)
#define RB_PARENT(e) ((e)->entry.rbe_parent)
#define RB_COLOR(e) ((e)->entry.rbe_color)

// A null link counts as black, so the tree needs no sentinel leaves.
inline bool IsBlack(const RBNode* n) { return n == nullptr || RB_COLOR(n) == kRBBlack; }

// Needs a right child. With elm 10, its right child 20 and 15 left of 20, 20 moves up, 10 becomes
// its left child and 15 the right child of 10; key order is unchanged.
void RotateLeft(RBType* head, RBNode* elm) {
  RBNode* tmp = RB_RIGHT(elm);
  if ((RB_RIGHT(elm) = RB_LEFT(tmp)) != nullptr) RB_PARENT(RB_LEFT(tmp)) = elm;
  // Reads elm's parent while it is still the old one; the last line of the function overwrites it.
  if ((RB_PARENT(tmp) = RB_PARENT(elm)) != nullptr) {
    if (elm == RB_LEFT(RB_PARENT(elm)))
      RB_LEFT(RB_PARENT(elm)) = tmp;
    else
      RB_RIGHT(RB_PARENT(elm)) = tmp;
  } else {
    head->rbh_root = tmp;
  }
  RB_LEFT(tmp) = elm;
  RB_PARENT(elm) = tmp;
}

void RotateRight(RBType* head, RBNode* elm) {
  RBNode* tmp = RB_LEFT(elm);
  if ((RB_LEFT(elm) = RB_RIGHT(tmp)) != nullptr) RB_PARENT(RB_RIGHT(tmp)) = elm;
  if ((RB_PARENT(tmp) = RB_PARENT(elm)) != nullptr) {
    if (elm == RB_LEFT(RB_PARENT(elm)))
      RB_LEFT(RB_PARENT(elm)) = tmp;
    else
      RB_RIGHT(RB_PARENT(elm)) = tmp;
  } else {
    head->rbh_root = tmp;
  }
  RB_RIGHT(tmp) = elm;
  RB_PARENT(elm) = tmp;
}

// On entry elm is red and the only possible breach is that its parent is red too. Each round
// either ends the breach by rotating or moves it two levels up.
void InsertColor(RBType* head, RBNode* elm) {
  RBNode* parent;
  while ((parent = RB_PARENT(elm)) != nullptr && RB_COLOR(parent) == kRBRed) {
    // Never null here: the root is black between calls, so a red parent is not the root.
    RBNode* gparent = RB_PARENT(parent);
    if (parent == RB_LEFT(gparent)) {
      RBNode* uncle = RB_RIGHT(gparent);
      if (uncle != nullptr && RB_COLOR(uncle) == kRBRed) {
        // With a red uncle, recolouring is enough: black moves down one level and path counts stay
        // equal, but gparent is now red and may clash with its own parent.
        RB_COLOR(uncle) = kRBBlack;
        RB_COLOR(parent) = kRBBlack;
        RB_COLOR(gparent) = kRBRed;
        elm = gparent;
        continue;
      }
      // An inner grandchild is first turned into an outer one. For gparent 10, parent 5 and elm 7,
      // the rotation puts 7 above 5 and the names are swapped; the rotation at gparent then leaves
      // 7 on top of 5 and 10.
      if (RB_RIGHT(parent) == elm) {
        RotateLeft(head, parent);
        RBNode* tmp = parent;
        parent = elm;
        elm = tmp;
      }
      RB_COLOR(parent) = kRBBlack;
      RB_COLOR(gparent) = kRBRed;
      RotateRight(head, gparent);
    } else {
      RBNode* uncle = RB_LEFT(gparent);
      if (uncle != nullptr && RB_COLOR(uncle) == kRBRed) {
        RB_COLOR(uncle) = kRBBlack;
        RB_COLOR(parent) = kRBBlack;
        RB_COLOR(gparent) = kRBRed;
        elm = gparent;
        continue;
      }
      if (RB_LEFT(parent) == elm) {
        RotateRight(head, parent);
        RBNode* tmp = parent;
        parent = elm;
        elm = tmp;
      }
      RB_COLOR(parent) = kRBBlack;
      RB_COLOR(gparent) = kRBRed;
      RotateLeft(head, gparent);
    }
  }
  // Recolouring can have reddened the root, and a first node arrives red.
  RB_COLOR(head->rbh_root) = kRBBlack;
}

// Paths through elm are one black node short. elm may be null, so its parent is passed separately.
void RemoveColor(RBType* head, RBNode* parent, RBNode* elm) {
  RBNode* tmp;
  while (IsBlack(elm) && elm != head->rbh_root) {
    if (RB_LEFT(parent) == elm) {
      tmp = RB_RIGHT(parent);
      // A red sibling is rotated above parent, which gives elm a black sibling for the cases
      // below. The sibling is never null, as its side has the larger black count.
      if (RB_COLOR(tmp) == kRBRed) {
        RB_COLOR(tmp) = kRBBlack;
        RB_COLOR(parent) = kRBRed;
        RotateLeft(head, parent);
        tmp = RB_RIGHT(parent);
      }
      if (IsBlack(RB_LEFT(tmp)) && IsBlack(RB_RIGHT(tmp))) {
        // Reddening the sibling makes both sides equally short, so the shortage moves up to
        // parent.
        RB_COLOR(tmp) = kRBRed;
        elm = parent;
        parent = RB_PARENT(elm);
      } else {
        // Only the near nephew is red: rotate it to the far side, where the final rotation needs
        // it.
        if (IsBlack(RB_RIGHT(tmp))) {
          if (RB_LEFT(tmp) != nullptr) RB_COLOR(RB_LEFT(tmp)) = kRBBlack;
          RB_COLOR(tmp) = kRBRed;
          RotateRight(head, tmp);
          tmp = RB_RIGHT(parent);
        }
        RB_COLOR(tmp) = RB_COLOR(parent);
        RB_COLOR(parent) = kRBBlack;
        if (RB_RIGHT(tmp) != nullptr) RB_COLOR(RB_RIGHT(tmp)) = kRBBlack;
        RotateLeft(head, parent);
        // The shortage is repaired; elm is set to the root so that the closing line paints a node
        // that is black anyway.
        elm = head->rbh_root;
        break;
      }
    } else {
      tmp = RB_LEFT(parent);
      if (RB_COLOR(tmp) == kRBRed) {
        RB_COLOR(tmp) = kRBBlack;
        RB_COLOR(parent) = kRBRed;
        RotateRight(head, parent);
        tmp = RB_LEFT(parent);
      }
      if (IsBlack(RB_LEFT(tmp)) && IsBlack(RB_RIGHT(tmp))) {
        RB_COLOR(tmp) = kRBRed;
        elm = parent;
        parent = RB_PARENT(elm);
      } else {
        if (IsBlack(RB_LEFT(tmp))) {
          if (RB_RIGHT(tmp) != nullptr) RB_COLOR(RB_RIGHT(tmp)) = kRBBlack;
          RB_COLOR(tmp) = kRBRed;
          RotateLeft(head, tmp);
          tmp = RB_LEFT(parent);
        }
        RB_COLOR(tmp) = RB_COLOR(parent);
        RB_COLOR(parent) = kRBBlack;
        if (RB_LEFT(tmp) != nullptr) RB_COLOR(RB_LEFT(tmp)) = kRBBlack;
        RotateRight(head, parent);
        elm = head->rbh_root;
        break;
      }
    }
  }
  // A red elm makes up the missing black by turning black.
  if (elm != nullptr) RB_COLOR(elm) = kRBBlack;
}

// Unlinks elm from the tree and rebalances.
void RemoveNode(RBType* head, RBNode* elm) {
  // Remembers the node to remove, since elm moves on to the successor in the two-child case.
  RBNode* old = elm;
  RBNode* child;
  RBNode* parent;
  int color;
  if (RB_LEFT(elm) == nullptr) {
    child = RB_RIGHT(elm);
  } else if (RB_RIGHT(elm) == nullptr) {
    child = RB_LEFT(elm);
  } else {
    // Two children: the successor takes old's place.
    elm = RB_RIGHT(elm);
    while (RB_LEFT(elm) != nullptr) elm = RB_LEFT(elm);
    child = RB_RIGHT(elm);
    parent = RB_PARENT(elm);
    // The successor's own colour decides on rebalancing, because it is its old position that loses
    // a node.
    color = RB_COLOR(elm);
    if (child != nullptr) RB_PARENT(child) = parent;
    if (parent != nullptr) {
      if (RB_LEFT(parent) == elm)
        RB_LEFT(parent) = child;
      else
        RB_RIGHT(parent) = child;
    } else {
      head->rbh_root = child;
    }
    // If the successor was old's direct child, parent is old itself, which is leaving the tree.
    // Removing 10 with children 5 and 15, where 15 has no left child, makes 15 the parent to
    // rebalance from.
    if (RB_PARENT(elm) == old) parent = elm;
    // Must follow the unlinking above, so that the copied links no longer lead to elm. Moving
    // links instead of keys keeps pointers to other nodes valid.
    elm->entry = old->entry;
    if (RB_PARENT(old) != nullptr) {
      if (RB_LEFT(RB_PARENT(old)) == old)
        RB_LEFT(RB_PARENT(old)) = elm;
      else
        RB_RIGHT(RB_PARENT(old)) = elm;
    } else {
      head->rbh_root = elm;
    }
    RB_PARENT(RB_LEFT(old)) = elm;
    // Null when the successor was the only node on old's right.
    if (RB_RIGHT(old) != nullptr) RB_PARENT(RB_RIGHT(old)) = elm;
    if (color == kRBBlack) RemoveColor(head, parent, child);
    return;
  }
  parent = RB_PARENT(elm);
  color = RB_COLOR(elm);
  if (child != nullptr) RB_PARENT(child) = parent;
  if (parent != nullptr) {
    if (RB_LEFT(parent) == elm)
      RB_LEFT(parent) = child;
    else
      RB_RIGHT(parent) = child;
  } else {
    head->rbh_root = child;
  }
  if (color == kRBBlack) RemoveColor(head, parent, child);
}

// The successor is the leftmost node of the right subtree or, without one, the first ancestor
// reached from its left side; null after the greatest key.
RBNode* NextNode(RBNode* elm) {
  if (RB_RIGHT(elm) != nullptr) {
    elm = RB_RIGHT(elm);
    while (RB_LEFT(elm) != nullptr) elm = RB_LEFT(elm);
    return elm;
  }
  while (RB_PARENT(elm) != nullptr && elm == RB_RIGHT(RB_PARENT(elm))) elm = RB_PARENT(elm);
  return RB_PARENT(elm);
}

RBNode* PrevNode(RBNode* elm) {
  if (RB_LEFT(elm) != nullptr) {
    elm = RB_LEFT(elm);
    while (RB_RIGHT(elm) != nullptr) elm = RB_RIGHT(elm);
    return elm;
  }
  while (RB_PARENT(elm) != nullptr && elm == RB_LEFT(RB_PARENT(elm))) elm = RB_PARENT(elm);
  return RB_PARENT(elm);
}

RBNode* MinMax(const RBType* head, bool max) {
  RBNode* n = head->rbh_root;
  RBNode* last = nullptr;
  while (n != nullptr) {
    last = n;
    n = max ? RB_RIGHT(n) : RB_LEFT(n);
  }
  return last;
}

// The smallest node not below key (RB_NFIND).
RBNode* NFind(const RBType* head, const StringRef& key) {
  RBNode* n = head->rbh_root;
  RBNode* res = nullptr;
  while (n != nullptr) {
    int c = key.cmp(n->key);
    if (c < 0) {
      // A candidate; going left can only find smaller ones. In 10, 20, 30 with root 20, key 15
      // keeps 20, tries 10 and returns 20.
      res = n;
      n = RB_LEFT(n);
    } else if (c > 0) {
      n = RB_RIGHT(n);
    } else {
      return n;
    }
  }
  return res;
}

// The greatest node not above key (RB_PFIND).
RBNode* PFind(const RBType* head, const StringRef& key) {
  RBNode* n = head->rbh_root;
  RBNode* res = nullptr;
  while (n != nullptr) {
    int c = key.cmp(n->key);
    if (c < 0) {
      n = RB_LEFT(n);
    } else if (c > 0) {
      res = n;
      n = RB_RIGHT(n);
    } else {
      return n;
    }
  }
  return res;
}

RBNode* FindEq(const RBType* head, const StringRef& key) {
  RBNode* n = head->rbh_root;
  while (n != nullptr) {
    int c = key.cmp(n->key);
    if (c < 0)
      n = RB_LEFT(n);
    else if (c > 0)
      n = RB_RIGHT(n);
    else
      return n;
  }
  return nullptr;
}

// Key() returns a reference, so an invalid iterator needs an object that outlives the call.
const StringRef kEmptyKey;

}  // namespace

RBTree::~RBTree() {
  if (arena_ != nullptr) return;
  // Free what is left, bottom-up, without rebalancing.
  RBNode* n = head_.rbh_root;
  while (n != nullptr) {
    if (RB_LEFT(n) != nullptr) {
      n = RB_LEFT(n);
    } else if (RB_RIGHT(n) != nullptr) {
      n = RB_RIGHT(n);
    } else {
      RBNode* parent = RB_PARENT(n);
      // Clearing the parent's link stops the walk from descending into the freed node again.
      if (parent != nullptr) {
        if (RB_LEFT(parent) == n)
          RB_LEFT(parent) = nullptr;
        else
          RB_RIGHT(parent) = nullptr;
      }
      // StringRef has no destructor that frees, so the key bytes go first; an empty key holds
      // null, which free accepts.
      free(const_cast<char*>(n->key.data()));
      delete n;
      n = parent;
    }
  }
  head_.rbh_root = nullptr;
}

RBNode* RBTree::Find(const StringRef& key) const { return FindEq(&head_, key); }

RBNode* RBTree::NewNode(const StringRef& key, void* value) {
  RBNode* node;
  if (arena_ != nullptr) {
    void* mem = arena_->AllocateAligned(sizeof(RBNode));
    if (mem == nullptr) return nullptr;
    node = new (mem) RBNode();
    if (!node->key.CopyMem(key, arena_)) return nullptr;  // the node stays in the arena
  } else {
    node = new (std::nothrow) RBNode();
    if (node == nullptr) return nullptr;
    if (!node->key.CopyMem(key)) {
      delete node;
      return nullptr;
    }
  }
  node->value = value;
  // Counted only once both allocations succeeded; an 8-byte key adds 8 + 56 = 64.
  memUsage += key.size() + sizeof(RBNode);
  return node;
}

// Links a new node below parent (side < 0 left, > 0 right; null parent: root).
void RBTree::InsertNode(RBNode* parent, int side, RBNode* node) {
  RB_PARENT(node) = parent;
  RB_LEFT(node) = RB_RIGHT(node) = nullptr;
  // A red leaf leaves the black counts as they were.
  RB_COLOR(node) = kRBRed;
  if (parent == nullptr)
    head_.rbh_root = node;
  else if (side < 0)
    RB_LEFT(parent) = node;
  else
    RB_RIGHT(parent) = node;
  InsertColor(&head_, node);
}

// A null result means either an absent key or a stored null.
void* RBTree::Get(const StringRef& key) const {
  RBNode* n = Find(key);
  return n == nullptr ? nullptr : n->value;
}

void* RBTree::NGet(StringRef* key) const {
  if (key == nullptr) return nullptr;
  RBNode* n = NFind(&head_, *key);
  if (n == nullptr) return nullptr;
  *key = n->key;
  return n->value;
}

void* RBTree::PGet(StringRef* key) const {
  if (key == nullptr) return nullptr;
  RBNode* n = PFind(&head_, *key);
  if (n == nullptr) return nullptr;
  *key = n->key;
  return n->value;
}

// One descent serves both purposes: parent and side record where the search fell off the tree. In
// an empty tree parent stays null and the node becomes the root.
RBNode* RBTree::FindOrInsert(const StringRef& key, void* value, bool* inserted) {
  *inserted = false;
  RBNode* parent = nullptr;
  int side = 0;
  for (RBNode* n = head_.rbh_root; n != nullptr;) {
    parent = n;
    side = key.cmp(n->key);
    if (side < 0)
      n = RB_LEFT(n);
    else if (side > 0)
      n = RB_RIGHT(n);
    else
      return n;
  }
  RBNode* node = NewNode(key, value);
  if (node == nullptr) return nullptr;
  InsertNode(parent, side, node);
  *inserted = true;
  return node;
}

// The address stays good while the key is in the tree, since rebalancing relinks nodes without
// moving them.
void** RBTree::GetOrInsert(const StringRef& key) {
  bool inserted;
  RBNode* n = FindOrInsert(key, nullptr, &inserted);
  return n == nullptr ? nullptr : &n->value;
}

StringRef RBTree::Min() const {
  RBNode* n = MinMax(&head_, false);
  return n == nullptr ? StringRef() : n->key;
}

void RBTree::Put(StringRef& key, void* value) {
  bool inserted;
  FindOrInsert(key, value, &inserted);  // an existing key keeps its value
}

void RBTree::Remove(const StringRef& key) {
  RBNode* n = Find(key);
  if (n == nullptr) return;
  RemoveNode(&head_, n);
  if (arena_ != nullptr) return;
  // Read the size before ReleaseMem sets it to zero.
  memUsage -= n->key.size() + sizeof(RBNode);
  n->key.ReleaseMem();
  delete n;
}

void RBTree::RBTreeIterator::Seek(const StringRef& key) { treenode_ = FindEq(head_, key); }

void RBTree::RBTreeIterator::NSeek(const StringRef& key) { treenode_ = NFind(head_, key); }

void RBTree::RBTreeIterator::MinSeek() { treenode_ = MinMax(head_, false); }

void RBTree::RBTreeIterator::MaxSeek() { treenode_ = MinMax(head_, true); }

// Steps first, then reads, so after MinSeek the first value comes from Value(). Past the end, Prev
// cannot step back; seek again.
void* RBTree::RBTreeIterator::Next() {
  if (treenode_ == nullptr) return nullptr;
  treenode_ = NextNode(treenode_);
  return treenode_ == nullptr ? nullptr : treenode_->value;
}

void* RBTree::RBTreeIterator::Prev() {
  if (treenode_ == nullptr) return nullptr;
  treenode_ = PrevNode(treenode_);
  return treenode_ == nullptr ? nullptr : treenode_->value;
}

const StringRef& RBTree::RBTreeIterator::Key() const {
  return treenode_ == nullptr ? kEmptyKey : treenode_->key;
}

}  // namespace velk::fs
