#include "store/records.h"

#include <concepts>
#include <type_traits>

#include "base/json_fields.h"
#include "base/text.h"

namespace tolvane::store {
namespace json = boost::json;

namespace {

// Every record's JSON keys and the fields they hold, in the order they are written. Encoding and
// decoding both walk these lists, so a key is read under the very name it is written with. Each
// list takes the record const (to write it) or not (to fill it).
template <class R, class T>
concept recordOf = std::same_as<std::remove_const_t<R>, T>;

template <recordOf<Notification> R, class F>
void fields(R& n, F& f) {
  f("seq", n.Seq);
  f("format", n.Format);
  f("title", n.Title);
  f("body", n.Body);
  f.omitEmpty("sound", n.Sound);
  f("at", n.At);
}

// PIDStart is bookkeeping of the service itself: it is never shown and never comes from outside.
template <recordOf<Session> R, class F>
void fields(R& s, F& f) {
  f("id", s.ID);
  f("title", s.Title);
  f("description", s.Description);
  f("command", s.Command);
  f("work_dir", s.WorkDir);
  f("env_vars", s.EnvVars);
  f("group_id", s.GroupID);
  f("kind", s.Kind);
  f("url", s.URL);
  f("status", s.Status);
  f("notes", s.Notes);
  f("pid", s.PID);
  f("sort_order", s.SortOrder);
  f("created_at", s.CreatedAt);
  f("updated_at", s.UpdatedAt);
  f("last_active", s.LastActive);
  f("last_output", s.LastOutput);
  f("notify", s.Notify);
}

template <recordOf<Group> R, class F>
void fields(R& g, F& f) {
  f("id", g.ID);
  f("name", g.Name);
  f("description", g.Description);
  f("color", g.Color);
  f("work_dir", g.WorkDir);
  f("env_vars", g.EnvVars);
  f("sort_order", g.SortOrder);
  f("created_at", g.CreatedAt);
}

template <recordOf<Layout> R, class F>
void fields(R& l, F& f) {
  f("id", l.ID);
  f("name", l.Name);
  f("cols", l.Cols);
  f("rows", l.Rows);
  f("slots", l.Slots);
  f("template", l.Template);
  f("sort_order", l.SortOrder);
  f("created_at", l.CreatedAt);
}

template <recordOf<Snippet> R, class F>
void fields(R& s, F& f) {
  f("id", s.ID);
  f("title", s.Title);
  f("description", s.Description);
  f("instructions", s.Instructions);
  f("sort_order", s.SortOrder);
  f("created_at", s.CreatedAt);
  f("updated_at", s.UpdatedAt);
}

template <recordOf<SessionStats> R, class F>
void fields(R& s, F& f) {
  f("session_id", s.SessionID);
  f("bytes_written", s.BytesWritten);
  f("bytes_read", s.BytesRead);
  f("uptime_seconds", s.UptimeSeconds);
}

// Writes a record's fields into a JSON object: times as RFC 3339 text, an absent notification
// and an empty omitEmpty text not at all.
class FieldWriter {
 public:
  void operator()(const char* key, const std::string& v) { o_[key] = v; }
  void operator()(const char* key, int64_t v) { o_[key] = v; }
  void operator()(const char* key, uint64_t v) { o_[key] = v; }
  void operator()(const char* key, const base::Time& t) { o_[key] = t.rfc3339(); }
  void operator()(const char* key, const std::optional<Notification>& n) {
    if (n) o_[key] = toJSON(*n);
  }
  void omitEmpty(const char* key, const std::string& v) {
    if (!v.empty()) o_[key] = v;
  }

  json::object take() { return std::move(o_); }

 private:
  json::object o_;
};

// Reads the fields of one record from a JSON object, keeping the first failure. A missing key or
// a null leaves the field as it is; any other value must have the field's type.
class FieldReader {
 public:
  FieldReader(const json::object& o, const char* record) : o_(o), record_(record) {}

  void operator()(const char* key, std::string& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_string()) return wrongType(key, "a string", *v);
    out.assign(v->get_string().data(), v->get_string().size());
  }

  // Only integer literals are integers: 1.0 and 1e2 are rejected, like any fraction.
  void operator()(const char* key, int64_t& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_number()) {
      fail(key, "number " + json::serialize(*v) + " is not a 64-bit integer");
    } else {
      wrongType(key, "an integer", *v);
    }
  }

  void operator()(const char* key, uint64_t& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (auto u = base::jsonUint64(*v)) {
      out = *u;
    } else if (v->is_number()) {
      fail(key, "number " + json::serialize(*v) + " is not an unsigned 64-bit integer");
    } else {
      wrongType(key, "an integer", *v);
    }
  }

  void operator()(const char* key, base::Time& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_string()) return wrongType(key, "a time as RFC 3339 text", *v);
    auto t = base::Time::parseRFC3339(v->get_string());
    if (!t.ok()) return fail(key, t.error().text());
    out = std::move(t.value());
  }

  void operator()(const char* key, std::optional<Notification>& out) {
    const json::value* v = find(key);
    if (!v) return;
    auto n = notificationFromJSON(*v);
    if (!n.ok()) return fail(key, n.error().text());
    out = std::move(n.value());
  }

  // Whether the writer left an empty text out makes no difference to the reader.
  void omitEmpty(const char* key, std::string& out) { (*this)(key, out); }

  // The first failure, or success.
  base::Status status() const { return err_ ? base::Status(*err_) : base::Status::Ok(); }

 private:
  const json::value* find(const char* key) {
    if (err_) return nullptr;
    return base::givenMember(o_, key);
  }

  void wrongType(const char* key, const char* want, const json::value& got) {
    fail(key, std::string("want ") + want + ", got " + base::jsonKindName(got.kind()));
  }

  void fail(const char* key, const std::string& why) {
    err_ = base::Error(std::string("decoding ") + record_ + ": key " + base::quote(key) + ": " + why);
  }

  const json::object& o_;
  const char* record_;
  std::optional<base::Error> err_;
};

template <class T>
json::object encode(const T& record) {
  FieldWriter w;
  fields(record, w);
  return w.take();
}

template <class T>
base::Result<T> decode(const json::value& v, const char* record) {
  const json::object* o = v.if_object();
  if (!o) {
    return base::Error(std::string("decoding ") + record + ": want an object, got " + base::jsonKindName(v.kind()));
  }
  T out;
  FieldReader r(*o, record);
  fields(out, r);
  if (auto s = r.status(); !s.ok()) return s.error();
  return out;
}

}  // namespace

json::object toJSON(const Notification& n) { return encode(n); }
json::object toJSON(const Session& s) { return encode(s); }
json::object toJSON(const Group& g) { return encode(g); }
json::object toJSON(const Layout& l) { return encode(l); }
json::object toJSON(const Snippet& s) { return encode(s); }
json::object toJSON(const SessionStats& s) { return encode(s); }

base::Result<Notification> notificationFromJSON(const json::value& v) { return decode<Notification>(v, "Notification"); }
base::Result<Session> sessionFromJSON(const json::value& v) { return decode<Session>(v, "Session"); }
base::Result<Group> groupFromJSON(const json::value& v) { return decode<Group>(v, "Group"); }
base::Result<Layout> layoutFromJSON(const json::value& v) { return decode<Layout>(v, "Layout"); }
base::Result<Snippet> snippetFromJSON(const json::value& v) { return decode<Snippet>(v, "Snippet"); }
base::Result<SessionStats> sessionStatsFromJSON(const json::value& v) { return decode<SessionStats>(v, "SessionStats"); }

}  // namespace tolvane::store
