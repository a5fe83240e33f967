// netcheck-collector: receives the records that netcheck runs send, stores
// them and shows them to the admin.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "collector/http/access.h"
#include "collector/http/server.h"
#include "collector/options.h"
#include "collector/reload.h"
#include "collector/retention.h"
#include "collector/start_line.h"
#include "collector/store/backup.h"
#include "collector/store/labelling.h"
#include "collector/store/roster.h"
#include "collector/store/store.h"
#include "collector/web/advice.h"
#include "collector/web/download_folder.h"
#include "collector/web/forms.h"
#include "collector/web/handlers.h"
#include "collector/web/local_time.h"
#include "collector/web/metrics.h"
#include "util/file.h"

using namespace netcheck::collector;

namespace {

struct LoadedPassword {
  std::optional<std::string> Password;
  std::string Error;    // names the file, never what it holds
  std::string Warning;  // a file others may read: taken, and said so
};

// The admin password from where passwordSource says.
LoadedPassword loadPassword(const PasswordSource& source) {
  LoadedPassword loaded;
  if (source.Path.empty()) return loaded;
  if (source.Optional && access(source.Path.c_str(), F_OK) != 0 && errno == ENOENT) return loaded;
  const auto text = netcheck::readFile(source.Path.c_str());
  if (!text) {
    loaded.Error = "cannot read " + source.Path;
    return loaded;
  }
  loaded.Password = parsePasswordFile(*text);
  if (!loaded.Password) loaded.Error = "no password in " + source.Path;
  struct stat status {};
  if (stat(source.Path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    loaded.Warning = source.Path + " is readable by its group or others: chmod 600 it";
  }
  return loaded;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts (the store's among them).
  blockStopSignals();
  const CollectorOptions options =
      parseOptions(std::vector<std::string_view>(argv + 1, argv + argc));
  if (options.Help) {
    std::fputs(usage().data(), stdout);
    return 0;
  }
  if (!options.Error.empty()) {
    std::fprintf(stderr, "netcheck-collector: %s\n%s", options.Error.c_str(), usage().data());
    return 2;
  }

  // --backup copies the store as it is, beside a running collector: no
  // migration, no labelling.
  if (!options.BackupFile.empty()) {
    const std::string path = options.Database.substr(std::string_view("sqlite:").size());
    const BackupResult backup = backupSQLiteStore(path, options.BackupFile);
    if (!backup.Error.empty()) {
      std::fprintf(stderr, "netcheck-collector: cannot back up the record store: %s\n",
                   backup.Error.c_str());
      return 1;
    }
    std::printf("wrote %s, a copy of %s (%lld bytes)\n", options.BackupFile.c_str(), path.c_str(),
                static_cast<long long>(backup.Bytes));
    return 0;
  }

  // The pages' zone is the process's, set before any thread reads it.
  if (const std::string error = useTimeZone(options.TimeZone); !error.empty()) {
    std::fprintf(stderr, "netcheck-collector: %s\n", error.c_str());
    return 2;
  }
  AdviceFile advice;
  if (!options.AdviceFile.empty()) {
    advice = readAdviceFile(options.AdviceFile);
    if (!advice.Error.empty()) {
      // A line's error names the line, an unreadable file's the file.
      const bool namesFile = advice.Error.find(options.AdviceFile) != std::string::npos;
      std::fprintf(stderr, "netcheck-collector: %s%s%s\n",
                   namesFile ? "" : options.AdviceFile.c_str(), namesFile ? "" : ": ",
                   advice.Error.c_str());
      return 2;
    }
  }

  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  const LoadedPassword password =
      loadPassword(passwordSource(options, credentials ? credentials : ""));
  if (!password.Error.empty()) {
    std::fprintf(stderr, "netcheck-collector: %s\n", password.Error.c_str());
    return 1;
  }
  if (!password.Warning.empty()) {
    std::fprintf(stderr, "netcheck-collector: warning: %s\n", password.Warning.c_str());
  }

  // --import-roster reads the whole file before it opens the store: a bad
  // file is refused with nothing imported.
  RosterFile roster;
  if (!options.RosterFile.empty()) {
    roster = readRosterFile(options.RosterFile);
    if (!roster.Error.empty()) {
      // A line's refusal names the line, an unreadable file's the file.
      const bool namesFile = roster.Error.find(options.RosterFile) != std::string::npos;
      std::fprintf(stderr, "netcheck-collector: %s%s%s\n",
                   namesFile ? "" : options.RosterFile.c_str(), namesFile ? "" : ": ",
                   roster.Error.c_str());
      return 2;
    }
  }

  OpenedStore opened = openStore(options.Database);
  if (!opened.Error.empty()) {
    std::fprintf(stderr, "netcheck-collector: cannot open the record store: %s\n",
                 opened.Error.c_str());
    return 1;
  }

  if (!options.RosterFile.empty()) {
    const RosterImport imported = importRoster(*opened.Store, roster.Schools);
    if (!imported.Refusal.empty()) {
      std::fprintf(stderr, "netcheck-collector: %s: %s\n", options.RosterFile.c_str(),
                   imported.Refusal.c_str());
      return 2;
    }
    if (!imported.Error.empty()) {
      std::fprintf(stderr, "netcheck-collector: cannot import the roster: %s\n",
                   imported.Error.c_str());
      return 1;
    }
    std::printf("%s\n", importSummary(imported).c_str());
    return 0;
  }

  LabellerResult labeller = openLabeller(options.LocationDatabase, options.OverrideFile);
  if (!labeller.Error.empty()) {
    std::fprintf(stderr, "netcheck-collector: %s\n", labeller.Error.c_str());
    return 1;
  }
  // Each request labels by the snapshot in use; a reload swaps it.
  CurrentLabeller current(std::make_shared<const Labeller>(std::move(labeller.Labels)));
  const std::string startedDate = current.get()->Date;
  const LabelFunction label = currentLabel(current);
  // Records of an older collector get their findings first; --relabel
  // gives every record its findings again, with the current database.
  // Collectors that share a database label one after the other: the first
  // to start does it, the next finds nothing left.
  RelabelResult relabelled;
  const std::string lockError = opened.Store->exclusively([&] {
    relabelled = relabelRecords(*opened.Store, label, !options.Relabel);
    return relabelled.Error;
  });
  if (!lockError.empty() && relabelled.Error.empty()) relabelled.Error = lockError;
  if (!relabelled.Error.empty()) {
    std::fprintf(stderr, "netcheck-collector: cannot label the records: %s\n",
                 relabelled.Error.c_str());
    return 1;
  }
  if (options.Relabel) {
    std::printf("%s\n", relabelledLine(relabelled, startedDate).c_str());
    return 0;
  }
  if (relabelled.Examined > 0) {
    std::fprintf(stderr, "netcheck-collector: labelled %lld records stored without findings\n",
                 static_cast<long long>(relabelled.Examined));
  }

  Metrics metrics;
  metrics.Counts.LocationDatabaseTime = current.get()->Db.CreatedAt;  // before any thread
  LoginThrottle logins;
  // The page's commands download over HTTPS behind TLS or nginx.
  DownloadFolder downloads;
  downloads.Path = options.Downloads;
  downloads.Scheme = !options.TLSCert.empty() || !options.TrustedProxies.empty() ? "https" : "http";
  AddressBuckets submits;
  submits.Rule = options.SubmitRule;
  // The floor of a SQLite store's file system; a PostgreSQL server's disk
  // is out of the collector's sight.
  std::optional<SpaceWatch> space;
  if (options.Database.starts_with("sqlite:")) {
    const std::string path = options.Database.substr(std::string_view("sqlite:").size());
    space.emplace(databaseFolder(path), options.MinFree);
  }
  Collector collector{
      *opened.Store,   password.Password,         label,      &metrics,     &logins,
      &submits,        space ? &*space : nullptr, &downloads, newFormKey(), advice.Lines,
      options.KeepDays};
  // --keep: the old records go now and every hour, beside the serving.
  std::optional<Retention> retention;
  if (options.KeepDays > 0) {
    retention.emplace(*opened.Store, RetentionSettings{options.KeepDays},
                      [](const std::string& line) {
                        std::fprintf(stderr, "netcheck-collector: %s\n", line.c_str());
                      });
  }
  const std::string startText =
      startLine({options.Database, startedDate, options.Host, options.Port,
                 !options.TLSCert.empty(), password.Password.has_value()});
  const ServerSettings settings{options.Host,   options.Port,           options.TLSCert,
                                options.TLSKey, options.TrustedProxies, startText};
  ServerHandlers handlers;
  handlers.Answer = [&collector](const Request& request) { return respond(request, collector); };
  handlers.NeedsStore = needsStore;
  handlers.StoreUnavailable = storeUnavailable;
  handlers.Finished = [&metrics](std::string_view path, int status, double seconds,
                                 bool storeError) {
    recordRequest(metrics, path, status, seconds, storeError);
  };
  // SIGHUP: the database and the override again, relabelled in the background.
  Reloader reloader(current, *opened.Store, {options.LocationDatabase, options.OverrideFile},
                    [&metrics](const Labeller& labeller) {
                      std::lock_guard lock(metrics.Lock);
                      metrics.Counts.LocationDatabaseTime = labeller.Db.CreatedAt;
                    });
  handlers.Reload = [&reloader] { reloader.request(); };
  return serve(settings, handlers);
}
