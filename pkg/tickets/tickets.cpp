// tickets.cpp: writing notice request files.
#include "pkg/tickets/tickets.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "pkg/base/atomic_file.hpp"
#include "pkg/base/format.hpp"
#include "pkg/base/time.hpp"
#include "pkg/base/unicode.hpp"
#include "pkg/base/uuid.hpp"

namespace tavrel::tickets {

namespace fs = std::filesystem;

namespace {

// Turns a notice into one request file in the working copy's tickets folder. CreateNotice makes
// the folder, draws a random id, builds the text and writes it atomically; a failure to create the
// folder or write the file is returned instead of a path. The same id goes into the file name, the
// ID line and the temporary name, which ties them together. The clock is the only state kept
// between calls.
class maker final : public Maker {
 public:
  // A null clock is replaced here, so CreateNotice can use clock_ without a check.
  explicit maker(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::Clock::Real()) {}

  base::Result<std::string> CreateNotice(const std::string& wc, const std::string& client_id, const std::string& title,
                                         const std::string& body) override {
    const fs::path dir = fs::path(wc) / ".tavrel" / "tickets";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(base::Errorf("create tickets folder %s: %s", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0755);
    const std::string id = base::Uuid::NewRandom().String();
    const fs::path path = dir / ("NOTICE-" + id + ".req");
    std::string clean;
    // Line breaks are dropped to keep TITLE on one line. Going byte by byte is fine in valid
    // UTF-8, where CR and LF are never part of a longer character.
    for (char c : base::ToValidUTF8(title)) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    const std::string content = base::Sprintf("TYPE=NOTICE\nCLIENT=%s\nTS=%s\nID=%s\n\n[payload]\nTITLE=%s\n%s\n",
                                              client_id, base::FormatRFC3339(clock_->WallNow()), id, clean, body);
    // The scanner walks this folder and publishes what it finds, so the
    // ticket is written under a name it ignores (*.tmp) and appears whole.
    base::AtomicWriteOptions o = base::StateFileStyle(".NOTICE-" + id + ".");
    o.mode = 0644;
    TAVREL_TRY(base::WriteFileAtomic(path, content, o));
    return path.string();
  }

 private:
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace

std::shared_ptr<Maker> New(std::shared_ptr<base::Clock> clock) { return std::make_shared<maker>(std::move(clock)); }

}  // namespace tavrel::tickets
