// writer_record.hpp: the native writer record ".svn/tavrel-native-writer-v1".
//
// Every verb that changes a working copy opens and exclusively locks the
// record (flock, no waiting) and keeps it until the process ends; a record
// that names a commit identifier blocks further changes until recovery or
// release. The record is implemented in writer_record.cpp.
#pragma once

#include <apr_pools.h>
#include <svn_error.h>

#include "native/tavrel-svn/invocation.hpp"

namespace tavrel::svnhelper {

// The open, locked record of one working copy; lives in the root pool.
struct WriterRecord;

// Opens and locks the record below the exact working-copy root root_abspath.
// Busy: code 155004 "another Tavrel native writer is active"; the other
// refusals and wrapped statuses are the record's own.
[[nodiscard]] svn_error_t* OpenWriterRecord(Invocation& inv, const char* root_abspath, WriterRecord** out);
// The named commit identifier, "" when the record is idle.
const char* WriterCommitId(const WriterRecord* record);
// Names (id) or clears (nullptr) the commit identifier on the open record.
[[nodiscard]] svn_error_t* WriteWriterCommitId(WriterRecord* record, const char* id, apr_pool_t* pool);
// The guard of the changing verbs: opens the record and refuses a named
// identifier with "unfinished native commit requires receipt recovery before
// mutation". The record stays held until the process ends.
[[nodiscard]] svn_error_t* GuardWriter(Invocation& inv, const char* root_abspath);

}  // namespace tavrel::svnhelper
