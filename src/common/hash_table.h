// HashTable<K, T, F, C>: a fixed-size hash table with separate chaining. The
// hash (key -> unsigned 64-bit value) and equality (stored key, probe key)
// functions are given to the constructor. Keys and values are stored as given
// and never freed; Insert does not look for an equal key, so a newer entry
// hides an older one until it is removed. No lock: the owner serialises access.
#ifndef VELK_COMMON_HASH_TABLE_H_
#define VELK_COMMON_HASH_TABLE_H_

#include <cstdint>
#include <new>

namespace velk::fs {

template <typename K, typename T, typename F = uint64_t (*)(K), typename C = bool (*)(K, K)>
class HashTable {
 public:
  // A table of numElements buckets (at least one).
  HashTable(uint32_t numElements, F hash, C eq)
      : numElements_(numElements == 0 ? 1 : numElements),
        table_(new Entry*[numElements_]()),
        Fptr_(hash),
        Cptr_(eq) {}
  ~HashTable() {
    for (uint32_t i = 0; i < numElements_; i++) {
      Entry* e = table_[i];
      while (e != nullptr) {
        Entry* next = e->next_;
        delete e;
        e = next;
      }
    }
    delete[] table_;
  }
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // The value of the newest entry with an equal key, or a null T.
  T Lookup(K key) const {
    for (Entry* e = table_[Hash(key)]; e != nullptr; e = e->next_) {
      if (Cptr_(e->key_, key)) return e->value_;
    }
    return T();
  }

  // Adds an entry at the head of the key's chain. False when out of memory.
  bool Insert(K key, T value) {
    uint32_t b = Hash(key);
    Entry* e = new (std::nothrow) Entry{key, table_[b], value};
    if (e == nullptr) return false;
    table_[b] = e;
    return true;
  }

  // Unlinks and frees the newest entry with an equal key, if any.
  void Remove(K key) {
    for (Entry** link = &table_[Hash(key)]; *link != nullptr; link = &(*link)->next_) {
      Entry* e = *link;
      if (Cptr_(e->key_, key)) {
        *link = e->next_;
        delete e;
        return;
      }
    }
  }

  // The bucket index of a key.
  uint32_t Hash(K key) const {
    return static_cast<uint32_t>(static_cast<uint64_t>(Fptr_(key)) % numElements_);
  }

  uint32_t NumBuckets() const { return numElements_; }

 private:
  struct Entry {
    K key_;
    Entry* next_;
    T value_;
  };

  uint32_t numElements_;
  Entry** table_;
  F Fptr_;
  C Cptr_;
};

}  // namespace velk::fs

#endif  // VELK_COMMON_HASH_TABLE_H_
