// Hasher256 over one HighwayHash target. Included only by the files that
// instantiate it, each compiled for its own instruction set after
// "highwayhash/highwayhash.h".
#pragma once

#include "tavro/services/cache/highway_hasher.h"

namespace tavro::services::internal {

template <highwayhash::TargetBits Target>
class HighwayHasher final : public Hasher256 {
 public:
  explicit HighwayHasher(const HashKey256& key) : state_(Init(key, key_)) {}
  void Reset() override { state_.Reset(key_); }
  void Append(const void* data, size_t size) override { state_.Append(static_cast<const char*>(data), size); }
  Digest256 Finalize() override {
    highwayhash::HHResult256 words;
    state_.Finalize(&words);
    Digest256 out;
    StoreDigestWords(words, out);
    return out;
  }

 private:
  // Fills the key words before the state, declared after them, takes them.
  static const highwayhash::HHKey& Init(const HashKey256& key, highwayhash::HHKey& words) {
    LoadHashKeyWords(key, words);
    return words;
  }
  highwayhash::HHKey key_;
  highwayhash::HighwayHashCatT<Target> state_;
};

}  // namespace tavro::services::internal
