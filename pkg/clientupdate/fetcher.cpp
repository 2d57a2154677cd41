// fetcher.cpp: the distribution reader as the bundle stager's fetcher.
#include <memory>
#include <string>

#include "pkg/clientupdate/stager.hpp"

namespace tavrel::clientupdate {

namespace {

// Adapts a release envelope reader to the artifact interface of the stager: the adapter owns the
// reader and passes each read on to it.
class distributionArtifacts final : public ArtifactFetcher {
 public:
  explicit distributionArtifacts(std::unique_ptr<releaseenvelope::Fetcher> reader) : reader_(std::move(reader)) {}
  base::Result<std::string> Cat(const base::Context& ctx, std::string_view path) override {
    // An in-memory read is bounded by kDefaultMaxBundleSize, while CatToFile below passes no
    // limit.
    return reader_->Cat(ctx, path, static_cast<size_t>(kDefaultMaxBundleSize));
  }
  bool OffersCatToFile() const override { return true; }
  base::Status CatToFile(const base::Context& ctx, std::string_view path,
                         const std::filesystem::path& destination) override {
    return reader_->CatToFile(ctx, path, destination);
  }

 private:
  std::unique_ptr<releaseenvelope::Fetcher> reader_;
};

}  // namespace

// Ownership of the reader moves into the returned object and ends with it.
std::unique_ptr<ArtifactFetcher> DistributionArtifacts(std::unique_ptr<releaseenvelope::Fetcher> reader) {
  return std::make_unique<distributionArtifacts>(std::move(reader));
}

}  // namespace tavrel::clientupdate
