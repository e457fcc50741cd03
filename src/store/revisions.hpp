// The role's document and its numbered revisions: the blank document, loading, validation, and
// saving under optimistic concurrency with the previous document kept as the backup.
#pragma once

#include <cstdint>
#include <variant>

#include "core/error.hpp"
#include "core/json.hpp"
#include "render/role_documents.hpp"
#include "store/management.hpp"
#include "store/secrets.hpp"
#include "store/state_dir.hpp"
#include "store/tls_assets.hpp"

namespace tavrin {

class Revisions {
 public:
  Revisions(const StateDir& dir, const Secrets& secrets, const TlsAssets& tls)
      : dir_(dir), secrets_(secrets), tls_(tls) {}

  // The document that stands in until the first save; a fresh copy the caller may change.
  json::Object blank() const;
  // The keys of the blank document, and the optional top-level keys of the role, and no others.
  Result<void> checkDocumentShape(const json::Value* document) const;
  // The stored document, or the blank one when there is none. Never writes anything.
  Result<json::Object> load() const;

  // Whether the document may be saved, tested or applied with these secret values.
  Result<json::Object> validate(const json::Value& document, const json::Object& secrets) const;
  // The same reading, giving the values a plan is rendered from.
  using RoleDocument = std::variant<RelayDocument, HomeDocument>;
  Result<RoleDocument> read(const json::Value& document, const json::Object& secrets) const;
  // The management section's rules; a valid one as the values the role's rules compare with.
  Result<ManagementDocument> validateManagement(const json::Value* management) const;

  // The highest revision ever issued (revision.json), or floor when none was recorded.
  Result<std::int64_t> revisionClock(std::int64_t floor) const;
  // The document with the secret update applied, the secret values it then refers to, and the
  // values read from the two (the reading that validated them). Nothing is written.
  struct Prepared {
    json::Object draft;
    json::Object secrets;
    RoleDocument read;
  };
  Result<Prepared> prepare(const json::Value& document, const json::Value& update) const;
  // Saves a draft of revision `expected` under a new revision number, keeping the previous document
  // as the backup; refused when the stored document has moved on. Returns the saved document.
  Result<json::Object> save(const json::Value& document, const json::Value& expected, const json::Value& update) const;
  // save, for a caller that holds the directory's lock.
  Result<json::Object> saveLocked(const json::Value& document, const json::Value& expected,
                                  const json::Value& update) const;

 private:
  const StateDir& dir_;
  const Secrets& secrets_;
  const TlsAssets& tls_;
};

// The value must be an object with exactly the keys of the template, recursively (except inside
// "management", whose keys are checked on their own), and at its top level may hold `optional` too.
Result<void> checkShape(const json::Value* value, const json::Value& templ,
                        const std::vector<std::string_view>& optional = {});

}  // namespace tavrin
