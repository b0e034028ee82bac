// Feeds arbitrary request bodies to the readers of the API's records, as the handlers read them:
// the body parser (first value only, 1 MiB cap) and then the record's decoder. The first byte
// picks the record. Besides "never crash", it checks:
//   - a record that decodes encodes to JSON that decodes to a record with the same encoding;
//   - every time in it survives the database's text form (what the store writes, it reads back).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/json.h"
#include "base/json.h"
#include "base/time.h"
#include "store/records.h"
#include "check.h"

using namespace tolvane;
namespace json = boost::json;

namespace {

// The store writes times in the machine's zone; these machines run in UTC.
void storedTime(const base::Time& t) {
  base::Time utc = t;
  utc.offset = 0;
  utc.zone = "UTC";
  auto back = base::Time::parseDB(utc.dbText());
  check(back.ok(), "a time's stored text parses");
  check(*back == t, "a time reads back from its stored text as the same instant");
  auto again = base::Time::parseRFC3339(t.rfc3339());
  check(again.ok() && *again == t, "a time reads back from its RFC 3339 text");
}

template <class T, class Decode>
void roundTrip(const json::value& body, Decode decode) {
  base::Result<T> rec = decode(body);
  if (!rec.ok()) return;
  const std::string first = base::toJSON(store::toJSON(*rec));
  boost::system::error_code ec;
  json::value reparsed = json::parse(first, ec);
  check(!ec, "an encoded record is JSON");
  base::Result<T> back = decode(reparsed);
  check(back.ok(), "an encoded record decodes");
  check(base::toJSON(store::toJSON(*back)) == first, "decode(encode(r)) encodes as r");
  if constexpr (requires { rec->CreatedAt; }) storedTime(rec->CreatedAt);
  if constexpr (requires { rec->UpdatedAt; }) storedTime(rec->UpdatedAt);
  if constexpr (requires { rec->LastActive; }) storedTime(rec->LastActive);
  if constexpr (requires { rec->At; }) storedTime(rec->At);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  server::Exchange ex;
  ex.request.body().assign(reinterpret_cast<const char*>(data + 1), size - 1);
  auto body = api::parseBody(ex);
  if (!body) return 0;
  switch (data[0] % 6) {
    case 0: {
      roundTrip<store::Session>(*body, store::sessionFromJSON);
      // The create request's terminal size rides along in the same body.
      std::uint16_t cols = 0, rows = 0;
      (void)api::readFields(*body, api::field("cols", cols), api::field("rows", rows));
      break;
    }
    case 1: roundTrip<store::Group>(*body, store::groupFromJSON); break;
    case 2: roundTrip<store::Layout>(*body, store::layoutFromJSON); break;
    case 3: roundTrip<store::Snippet>(*body, store::snippetFromJSON); break;
    case 4: roundTrip<store::Notification>(*body, store::notificationFromJSON); break;
    case 5: roundTrip<store::SessionStats>(*body, store::sessionStatsFromJSON); break;
  }
  return 0;
}
