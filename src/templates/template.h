#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tovo_mg::templates {

// A page record: field names and their texts.
using Record = std::vector<std::pair<std::string, std::string>>;

// A parsed page template: literal text and actions between "{{" and "}}".
// An action ".Name" inserts the record's field Name as text, unescaped;
// "{{/* ... */}}" is a comment; "{{-" and "-}}" trim the white space beside
// them. Immutable after parsing; safe to share between threads.
class Template {
 public:
  static common::Result<Template> Parse(std::string name, std::string_view text);

  // Appends the output to `out`. On failure `out` holds the part produced
  // before the failing action.
  common::Status Execute(std::string& out, const Record& record) const;

  const std::string& name() const { return name_; }

 private:
  struct Piece {
    bool is_field;
    std::string text;  // literal text or field name
    int line;
    int col;
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

// Reads and parses the file at `path` (the template takes the file's base
// name as its name) and executes it with `record`. The page comes back only
// when it rendered whole, so a caller that gets an error has sent nothing
// and can still answer with an error status. Errors read
// "error Parsing Template \"<path>\",err:<cause>".
common::Result<std::string> RenderFile(const std::string& path, const Record& record);

// A page file parsed once and kept while the file stays the same (its
// device, inode, size and modification time): a page served on every
// request then costs one stat() instead of reading and parsing the file,
// and a file edited or replaced is read again at its next use. Made once per
// page by whoever serves it; thread-safe.
class PageFile {
 public:
  explicit PageFile(std::string path) : path_(std::move(path)) {}

  // The page rendered with `record`, or the error RenderFile gives.
  common::Result<std::string> Render(const Record& record) const;

 private:
  // What tells one version of the file from another.
  struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    int64_t modified_ns = 0;
    bool operator==(const Version&) const = default;
  };
  static Version VersionOf(const struct stat& info);

  const std::string path_;
  mutable std::mutex mu_;
  mutable Version version_;                         // guarded by mu_
  mutable std::shared_ptr<const Template> parsed_;  // guarded by mu_
};

}  // namespace tovo_mg::templates
