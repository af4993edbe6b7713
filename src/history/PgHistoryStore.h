// TPgHistoryStore: the history in a PostgreSQL database that a team shares (THistoryStore says
// what every store promises), through libpq. The location is a libpq URL,
// postgresql://user[:password]@host[:port]/database[?param=value...]; a Unix socket folder goes
// in ?host=/path.
//
// It holds the same tables as TSqliteHistoryStore, layout for layout; the version of its layout is
// the one row of `schema_version`, and opening brings it up to date inside one transaction that
// holds an advisory lock, so machines starting together migrate it once.
//
// Each run is one statement (the run and its fields), hence one transaction, keyed by its run
// id: when the link breaks while a run is written, the store connects again and writes the run
// again, and a run whose first write had in fact been committed is not stored twice. A server
// that cannot be reached leaves one message; every later call tries to connect again.
#pragma once

#include "history/HistoryStore.h"

struct pg_conn;
struct pg_result;

class TPgHistoryStore : public THistoryStore {
 public:
  TPgHistoryStore() = default;
  ~TPgHistoryStore() override;

  using THistoryStore::Open;
  using THistoryStore::Record;
  bool Open(const std::string& location, const TOptions& options) override;
  bool IsOpen() const override;
  bool Record(const TQueryRecord& record, const std::string& run_id) override;
  bool EachRun(const THistoryFilter& filter,
               const std::function<void(const THistoryQuery&)>& visit) override;
  bool RecordAudit(const TAuditReport& report, const std::string& run_id) override;
  bool EachAudit(const THistoryFilter& filter,
                 const std::function<void(const TAuditReport&)>& visit) override;
  int64_t QueryCount() override;
  bool UpdateAlerts(const std::vector<THistoryAlert>& raised,
                    const std::vector<int64_t>& closed) override;
  bool EachAlert(const std::string& site, bool open_only,
                 const std::function<void(const THistoryAlert&)>& visit) override;

  // `location` with its password, if any, left out.
  static std::string WithoutPassword(const std::string& location);

 private:
  // With mu_ held: a usable connection, connecting (and migrating) when there is none; false
  // with a message when the server cannot be reached or its layout is not ours.
  bool Connected();
  void Close();
  // With mu_ held: runs one statement that stores something, as the store's writes go (again
  // on a new connection after a lost link, again after a serialization failure); false with a
  // message ending in `lost` ("这次查询没有保存。") when it could not.
  bool Write(const std::string& sql, const std::vector<const char*>& values, const char8_t* lost);
  // With mu_ held: hands the rows of a query to `row` (a result and the row's index in it) one
  // at a time as they arrive, so that a long series is taken apart while the server still
  // sends it; asked again on a new connection after a link lost before the first row; none in
  // a database without a history. false, with a message, when it could not be read whole.
  bool Read(const std::string& sql, const std::vector<const char*>& values,
            const std::function<void(const pg_result*, int)>& row);

  pg_conn* conn_ = nullptr;
  std::string location_;  // with the password, for connecting
  bool empty_ = false;    // read-only and the database holds no history yet
};
