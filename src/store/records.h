#pragma once
// The records the service persists and exchanges as JSON, and their JSON forms. Encoding writes
// exactly the record's keys in field order; decoding is strict about types (a key of the wrong
// JSON type fails the whole value), ignores unknown keys, and leaves absent or null keys at their
// zero values.
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tolvane::store {

// The latest terminal notification of a live session.
struct Notification {
  uint64_t Seq = 0;
  std::string Format;
  std::string Title;
  std::string Body;
  std::string Sound;  // left out of JSON when empty
  base::Time At;
};

// A saved terminal or browser session.
struct Session {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Command;
  std::string WorkDir;
  std::string EnvVars;
  std::string GroupID;
  std::string Kind;
  std::string URL;
  std::string Status;
  std::string Notes;
  int64_t PID = 0;
  int64_t PIDStart = 0;  // never part of JSON
  int64_t SortOrder = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  base::Time LastActive;
  base::Time LastOutput;               // live state, not stored
  std::optional<Notification> Notify;  // live state, not stored; left out of JSON when absent
};

struct Group {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Color;
  std::string WorkDir;
  std::string EnvVars;
  int64_t SortOrder = 0;
  base::Time CreatedAt;
};

struct Layout {
  std::string ID;
  std::string Name;
  int64_t Cols = 0;
  int64_t Rows = 0;
  std::string Slots;
  std::string Template;
  int64_t SortOrder = 0;
  base::Time CreatedAt;
};

struct Snippet {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Instructions;
  int64_t SortOrder = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct SessionStats {
  std::string SessionID;
  int64_t BytesWritten = 0;
  int64_t BytesRead = 0;
  int64_t UptimeSeconds = 0;
};

boost::json::object toJSON(const Notification& n);
boost::json::object toJSON(const Session& s);
boost::json::object toJSON(const Group& g);
boost::json::object toJSON(const Layout& l);
boost::json::object toJSON(const Snippet& s);
boost::json::object toJSON(const SessionStats& s);

// A list of records as a JSON array, in the list's order.
template <class T>
boost::json::array toJSONArray(const std::vector<T>& records) {
  boost::json::array a;
  a.reserve(records.size());
  for (const auto& r : records) a.emplace_back(toJSON(r));
  return a;
}

base::Result<Notification> notificationFromJSON(const boost::json::value& v);
base::Result<Session> sessionFromJSON(const boost::json::value& v);
base::Result<Group> groupFromJSON(const boost::json::value& v);
base::Result<Layout> layoutFromJSON(const boost::json::value& v);
base::Result<Snippet> snippetFromJSON(const boost::json::value& v);
base::Result<SessionStats> sessionStatsFromJSON(const boost::json::value& v);

}  // namespace tolvane::store
