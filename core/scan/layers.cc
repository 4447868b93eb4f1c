/*
 * Adapts the platform layer's file system walker and process table to the narrower interfaces the
 * scan code works with. The two factories take ownership of a platform object and hand back an
 * adapter around it; filter and close calls are forwarded as they are. The walk and the process
 * listing do more: each pulls a platform stream to its end, turning it into visitor calls or a
 * vector of ids.
 */
#include "core/scan/layers.h"

namespace tavro::scan {

FilterPath CombineFilters(FilterPath lhs, FilterPath rhs) {
  return platform::FilterPathCombine(std::move(lhs), std::move(rhs));
}

namespace {

class PlatformFsLayer : public FsLayer {
 public:
  explicit PlatformFsLayer(std::unique_ptr<platform::FsLayer> fs) : fs_(std::move(fs)) {}
  void AddFilter(const std::string& name, FilterPath filter) override {
    fs_->AddFilter(name, std::move(filter));
  }
  void RemoveFilter(const std::string& name) override { fs_->RemoveFilter(name); }
  FilterPath CurrentFilter() const override { return fs_->CurrentFilter(); }
  base::Error Walk(const base::Context& ctx, const std::string& root, FilterPath extra,
                   const WalkOptions& options,
                   const std::function<void(const WalkEntry&)>& visit) override {
    auto stream = fs_->Walk(ctx, root, std::move(extra), options);
    if (!stream.ok()) return stream.error();
    // One entry is reused for the whole walk, so a visitor must copy whatever it wants to keep
    // after it returns.
    WalkEntry e;
    while (auto next = (*stream)->Next()) {
      e.path = next->Path();
      e.is_dir = next->IsDir();
      e.has_info = false;
      if (options.stat) {
        auto info = next->Info();
        // An entry whose information can't be read is still visited, and info may then hold an
        // earlier entry's data, so visitors must test has_info first.
        e.has_info = info.has_value();
        if (info) e.info = *info;
      }
      visit(e);
    }
    return {};
  }
  void Close() override { fs_->Close(); }
  // fs_ keeps ownership, so the pointer is good only while this adapter lives.
  platform::FsLayer* Platform() override { return fs_.get(); }

 private:
  std::unique_ptr<platform::FsLayer> fs_;
};

class PlatformSysLayer : public SysLayer {
 public:
  explicit PlatformSysLayer(std::unique_ptr<platform::SysLayer> sys) : sys_(std::move(sys)) {}
  base::Result<std::vector<int>> Processes(const base::Context& ctx) override {
    auto stream = sys_->Walk(ctx);
    if (!stream.ok()) return stream.error();
    std::vector<int> pids;
    while (auto p = (*stream)->Next()) pids.push_back(p->pid);
    return pids;
  }
  void Close() override { sys_->Close(); }

 private:
  std::unique_ptr<platform::SysLayer> sys_;
};

}  // namespace

std::unique_ptr<FsLayer> NewPlatformFsLayer(std::unique_ptr<platform::FsLayer> fs) {
  return std::make_unique<PlatformFsLayer>(std::move(fs));
}
std::unique_ptr<SysLayer> NewPlatformSysLayer(std::unique_ptr<platform::SysLayer> sys) {
  return std::make_unique<PlatformSysLayer>(std::move(sys));
}

}  // namespace tavro::scan
