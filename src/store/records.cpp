#include "store/records.h"

#include "base/json_fields.h"
#include "base/text.h"

namespace tolvane::store {
namespace json = boost::json;

namespace {

// Reads the fields of one record from a JSON object, keeping the first failure. A missing key or
// a null leaves the field as it is; any other value must have the field's type.
class FieldReader {
 public:
  FieldReader(const json::object& o, const char* record) : o_(o), record_(record) {}

  void text(const char* key, std::string& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_string()) return wrongType(key, "a string", *v);
    out.assign(v->get_string().data(), v->get_string().size());
  }

  // Only integer literals are integers: 1.0 and 1e2 are rejected, like any fraction.
  void int64(const char* key, int64_t& out) {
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

  void uint64(const char* key, uint64_t& out) {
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

  void time(const char* key, base::Time& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_string()) return wrongType(key, "a time as RFC 3339 text", *v);
    auto t = base::Time::parseRFC3339(v->get_string());
    if (!t.ok()) return fail(key, t.error().text());
    out = std::move(t.value());
  }

  void notification(const char* key, std::optional<Notification>& out) {
    const json::value* v = find(key);
    if (!v) return;
    auto n = notificationFromJSON(*v);
    if (!n.ok()) return fail(key, n.error().text());
    out = std::move(n.value());
  }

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

template <class T, class Fill>
base::Result<T> decode(const json::value& v, const char* record, Fill fill) {
  const json::object* o = v.if_object();
  if (!o) {
    return base::Error(std::string("decoding ") + record + ": want an object, got " + base::jsonKindName(v.kind()));
  }
  T out;
  FieldReader r(*o, record);
  fill(r, out);
  if (auto s = r.status(); !s.ok()) return s.error();
  return out;
}

}  // namespace

json::object toJSON(const Notification& n) {
  json::object o;
  o["seq"] = n.Seq;
  o["format"] = n.Format;
  o["title"] = n.Title;
  o["body"] = n.Body;
  if (!n.Sound.empty()) o["sound"] = n.Sound;
  o["at"] = n.At.rfc3339();
  return o;
}

json::object toJSON(const Session& s) {
  json::object o;
  o["id"] = s.ID;
  o["title"] = s.Title;
  o["description"] = s.Description;
  o["command"] = s.Command;
  o["work_dir"] = s.WorkDir;
  o["env_vars"] = s.EnvVars;
  o["group_id"] = s.GroupID;
  o["kind"] = s.Kind;
  o["url"] = s.URL;
  o["status"] = s.Status;
  o["notes"] = s.Notes;
  o["pid"] = s.PID;
  o["sort_order"] = s.SortOrder;
  o["created_at"] = s.CreatedAt.rfc3339();
  o["updated_at"] = s.UpdatedAt.rfc3339();
  o["last_active"] = s.LastActive.rfc3339();
  o["last_output"] = s.LastOutput.rfc3339();
  if (s.Notify) o["notify"] = toJSON(*s.Notify);
  return o;
}

json::object toJSON(const Group& g) {
  json::object o;
  o["id"] = g.ID;
  o["name"] = g.Name;
  o["description"] = g.Description;
  o["color"] = g.Color;
  o["work_dir"] = g.WorkDir;
  o["env_vars"] = g.EnvVars;
  o["sort_order"] = g.SortOrder;
  o["created_at"] = g.CreatedAt.rfc3339();
  return o;
}

json::object toJSON(const Layout& l) {
  json::object o;
  o["id"] = l.ID;
  o["name"] = l.Name;
  o["cols"] = l.Cols;
  o["rows"] = l.Rows;
  o["slots"] = l.Slots;
  o["template"] = l.Template;
  o["sort_order"] = l.SortOrder;
  o["created_at"] = l.CreatedAt.rfc3339();
  return o;
}

json::object toJSON(const Snippet& s) {
  json::object o;
  o["id"] = s.ID;
  o["title"] = s.Title;
  o["description"] = s.Description;
  o["instructions"] = s.Instructions;
  o["sort_order"] = s.SortOrder;
  o["created_at"] = s.CreatedAt.rfc3339();
  o["updated_at"] = s.UpdatedAt.rfc3339();
  return o;
}

json::object toJSON(const SessionStats& s) {
  json::object o;
  o["session_id"] = s.SessionID;
  o["bytes_written"] = s.BytesWritten;
  o["bytes_read"] = s.BytesRead;
  o["uptime_seconds"] = s.UptimeSeconds;
  return o;
}

base::Result<Notification> notificationFromJSON(const json::value& v) {
  return decode<Notification>(v, "Notification", [](FieldReader& r, Notification& n) {
    r.uint64("seq", n.Seq);
    r.text("format", n.Format);
    r.text("title", n.Title);
    r.text("body", n.Body);
    r.text("sound", n.Sound);
    r.time("at", n.At);
  });
}

base::Result<Session> sessionFromJSON(const json::value& v) {
  // PIDStart is bookkeeping of the service itself and never comes from outside.
  return decode<Session>(v, "Session", [](FieldReader& r, Session& s) {
    r.text("id", s.ID);
    r.text("title", s.Title);
    r.text("description", s.Description);
    r.text("command", s.Command);
    r.text("work_dir", s.WorkDir);
    r.text("env_vars", s.EnvVars);
    r.text("group_id", s.GroupID);
    r.text("kind", s.Kind);
    r.text("url", s.URL);
    r.text("status", s.Status);
    r.text("notes", s.Notes);
    r.int64("pid", s.PID);
    r.int64("sort_order", s.SortOrder);
    r.time("created_at", s.CreatedAt);
    r.time("updated_at", s.UpdatedAt);
    r.time("last_active", s.LastActive);
    r.time("last_output", s.LastOutput);
    r.notification("notify", s.Notify);
  });
}

base::Result<Group> groupFromJSON(const json::value& v) {
  return decode<Group>(v, "Group", [](FieldReader& r, Group& g) {
    r.text("id", g.ID);
    r.text("name", g.Name);
    r.text("description", g.Description);
    r.text("color", g.Color);
    r.text("work_dir", g.WorkDir);
    r.text("env_vars", g.EnvVars);
    r.int64("sort_order", g.SortOrder);
    r.time("created_at", g.CreatedAt);
  });
}

base::Result<Layout> layoutFromJSON(const json::value& v) {
  return decode<Layout>(v, "Layout", [](FieldReader& r, Layout& l) {
    r.text("id", l.ID);
    r.text("name", l.Name);
    r.int64("cols", l.Cols);
    r.int64("rows", l.Rows);
    r.text("slots", l.Slots);
    r.text("template", l.Template);
    r.int64("sort_order", l.SortOrder);
    r.time("created_at", l.CreatedAt);
  });
}

base::Result<Snippet> snippetFromJSON(const json::value& v) {
  return decode<Snippet>(v, "Snippet", [](FieldReader& r, Snippet& s) {
    r.text("id", s.ID);
    r.text("title", s.Title);
    r.text("description", s.Description);
    r.text("instructions", s.Instructions);
    r.int64("sort_order", s.SortOrder);
    r.time("created_at", s.CreatedAt);
    r.time("updated_at", s.UpdatedAt);
  });
}

base::Result<SessionStats> sessionStatsFromJSON(const json::value& v) {
  return decode<SessionStats>(v, "SessionStats", [](FieldReader& r, SessionStats& s) {
    r.text("session_id", s.SessionID);
    r.int64("bytes_written", s.BytesWritten);
    r.int64("bytes_read", s.BytesRead);
    r.int64("uptime_seconds", s.UptimeSeconds);
  });
}

}  // namespace tolvane::store
