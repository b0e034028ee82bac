/*
 * Puts a forwarding layer between SQLite and the platform's file code. The constructor copies the
 * default VFS, swaps in its own open function and registers the copy as the default. Each file
 * opened through it gets a method table whose entries pass calls on to the real file, and only the
 * write entry looks at the full flag first. Open files point to a table inside the object, so
 * their connections must be closed before it is destroyed. The hooks find the flag through one
 * static pointer, so only one object may exist at a time.
 */
#pragma once
// A SQLite file layer for tests that behaves like the system's until told that the disk is full:
// from then on every write fails as a full disk makes it fail (SQLITE_FULL), until
// the disk is "emptied" again. Installed as the default for the lifetime of the object, so a store
// opened meanwhile uses it without knowing.
#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

namespace tolvane::store::testing {

class FullDisk {
 public:
  FullDisk() {
    real_ = sqlite3_vfs_find(nullptr);
    if (!real_) throw std::runtime_error("no default sqlite vfs");
    instance_ = this;
    // Copying keeps the platform's functions for whatever is not replaced below, such as deleting
    // files or checking that they exist.
    vfs_ = *real_;
    vfs_.zName = "tolvane-full-disk";
    // SQLite allocates this many bytes for each file, so it must cover both our header and the
    // real file object. With 8-byte pointers the header adds 16.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &FullDisk::open;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("register vfs");
  }
  ~FullDisk() {
    sqlite3_vfs_unregister(&vfs_);
    // Registering a VFS that is already known just makes it the default again.
    sqlite3_vfs_register(real_, 1);
    instance_ = nullptr;
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void fill() { full_ = true; }
  void empty() { full_ = false; }
  int refusedWrites() const { return refused_; }

 private:
  // Our file object: the real one follows it in the same allocation.
  struct File {
    // Must stay the first member: SQLite handles the file as a plain sqlite3_file, and the casts
    // rely on both having the same address.
    sqlite3_file base;
    sqlite3_file* real;
  };

  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* self = static_cast<FullDisk*>(vfs->pAppData);
    auto* ours = reinterpret_cast<File*>(f);
    // The real file object starts right after our header, in the extra space requested through
    // szOsFile.
    ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
    // The real VFS is passed on, not ours, because its open function may read its own pAppData.
    int rc = self->real_->xOpen(self->real_, name, ours->real, flags, outFlags);
    if (rc != SQLITE_OK) {
      // With null methods SQLite does not call xClose on a file that failed to open.
      ours->base.pMethods = nullptr;
      return rc;
    }
    // One table serves all files. That works because each hook looks up the real file's own
    // methods through real(f) instead of remembering those seen here.
    self->methods_ = *ours->real->pMethods;
    self->methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    self->methods_.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
      return real(f)->pMethods->xRead(real(f), p, n, off);
    };
    self->methods_.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
      // The flag is read on each write, so fill() and empty() also affect files that are already
      // open. Truncating and syncing are still passed on while the disk is full.
      if (instance_ && instance_->full_) {
        instance_->refused_++;
        return SQLITE_FULL;
      }
      return real(f)->pMethods->xWrite(real(f), p, n, off);
    };
    self->methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    self->methods_.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
    self->methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    self->methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    self->methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    self->methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    self->methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    self->methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    self->methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    // The shared-memory methods exist only from version 2 of the table, and the fetch methods
    // below only from version 3.
    if (self->methods_.iVersion >= 2) {
      self->methods_.xShmMap = [](sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
        return real(f)->pMethods->xShmMap(real(f), pg, sz, extend, p);
      };
      self->methods_.xShmLock = [](sqlite3_file* f, int off, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), off, n, flags);
      };
      self->methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
      self->methods_.xShmUnmap = [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); };
    }
    if (self->methods_.iVersion >= 3) {
      self->methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
        return real(f)->pMethods->xFetch(real(f), off, n, p);
      };
      self->methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 off, void* p) {
        return real(f)->pMethods->xUnfetch(real(f), off, p);
      };
    }
    ours->base.pMethods = &self->methods_;
    return SQLITE_OK;
  }

  // The hooks are plain C function pointers and cannot capture an object, so the write hook
  // reaches the flag and the counter through this.
  static inline FullDisk* instance_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::atomic<bool> full_{false};
  std::atomic<int> refused_{0};
};

}  // namespace tolvane::store::testing
