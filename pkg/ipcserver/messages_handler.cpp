// messages.catalog: the domain message catalogue in the client's language,
// with English as fallback and the parameters of every key.
#include "pkg/ipcserver/messages_handler.hpp"

#include <string>
#include <utility>

#include "pkg/contract/v1/records.hpp"
#include "pkg/errcat/errcat.hpp"
#include "pkg/ipcserver/handler_support.hpp"
#include "pkg/ipcserver/handlers.hpp"

namespace tavrel::ipcserver::detail {

namespace cv1 = contract::v1;

namespace {

// Plural and Variants are copied only when the pack has them and otherwise keep their default. A
// message made of variants alone goes out with an empty Text.
cv1::CatalogMessage WireMessage(const domaincatalog::Message& m) {
  cv1::CatalogMessage out;
  out.Text = m.text;
  if (m.plural) out.Plural = *m.plural;
  if (m.variants) out.Variants = *m.variants;
  return out;
}

cv1::Map<cv1::CatalogMessage> WireMessages(const domaincatalog::Pack& pack) {
  cv1::Map<cv1::CatalogMessage> out;
  for (const auto& [key, m] : pack.messages) out.emplace(key, WireMessage(m));
  return out;
}

// The parameters of every key that has any, in their declared order.
cv1::Map<cv1::List<cv1::CatalogParam>> WireParams() {
  cv1::Map<cv1::List<cv1::CatalogParam>> out;
  for (const auto& [key, schema] : domaincatalog::Schemas()) {
    // Has to come before out[key], which would insert an empty list for a key without parameters.
    if (schema.params.empty()) continue;
    auto& list = out[key];
    for (const auto& f : schema.params) list.push_back(cv1::CatalogParam{.Name = f.Name, .Kind = f.Kind.str()});
  }
  return out;
}

}  // namespace

// The payload is decoded before the catalogue is looked at, so a malformed request is called
// invalid even when the catalogue failed to load.
Response messagesCatalogAnswer(const base::Result<domaincatalog::Registry>& catalog, const Request& req) {
  auto decoded = DecodePayload<cv1::MessagesCatalogPayload>(req);
  if (!decoded) return InvalidPayload(req);
  const cv1::MessagesCatalogPayload& payload = *decoded;
  // There is no partial answer without a catalogue. The load error is passed along as the cause of
  // the fault.
  if (!catalog) {
    return cv1::ErrorResponse(req.request_id,
                              cv1::BodyOf(errcat::New("messages.catalog_unavailable", {}, catalog.error())));
  }
  const auto& reg = *catalog;
  const std::string base(domaincatalog::kBaseLocale);
  // Exactly the code asked for, or English: a region is never cut off to
  // find its language.
  const domaincatalog::Pack* served = payload.Locale.empty() ? nullptr : reg.Pack(payload.Locale);
  // Both pointers refer into the registry, so it must stay alive until the packs have been copied
  // into the result.
  const domaincatalog::Pack* fallback = reg.Pack(base);
  // A request for "de-AT" finds no pack of that name and ends up here with English, as does a
  // request without a locale.
  if (!served) served = fallback;

  cv1::MessagesCatalogResult r;
  r.Schema = std::string(domaincatalog::kPackSchema);
  r.CatalogID = reg.Digest();
  // If the English pack were absent too, served would be null: the answer would name the base
  // locale and carry no messages or dictionary version.
  r.Locale = served ? served->locale : base;
  r.FallbackLocale = base;
  cv1::List<cv1::CatalogLanguage> languages;
  for (const auto& l : reg.Locales()) languages.push_back(cv1::CatalogLanguage{.Code = l.code, .Name = l.name});
  r.Languages = std::move(languages);
  if (served) {
    r.DictionaryVersion = served->dictionary_version;
    r.Messages = WireMessages(*served);
  }
  // Sent even when the served pack is the fallback itself, so both maps are then equal.
  if (fallback) r.FallbackMessages = WireMessages(*fallback);
  r.Params = WireParams();
  return cv1::OkEncodedResponse(req.request_id, cv1::Marshal(r));
}

Response handleMessagesCatalog(Server&, const Request& req) {
  return messagesCatalogAnswer(domaincatalog::Shared(), req);
}

}  // namespace tavrel::ipcserver::detail
