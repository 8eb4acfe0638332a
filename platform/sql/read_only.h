// A check that a statement an operator wrote only reads, made when the text
// is read (a configuration file, say) so that a mistake is heard of at once
// rather than on the node.
//
// It is a lexer, not a parser: it knows blanks, comments, quoted texts and
// words, and refuses
//   - a statement that does not begin with SELECT, SHOW, WITH, DESCRIBE or
//     EXPLAIN, an empty one, and more than one statement;
//   - executable comments (/*! ... */, /*M! ... */, /*+M ... */), whose
//     content the node runs, and an unclosed comment or quoted text;
//   - outside a SHOW, words that write, lock or reach past the result:
//     INSERT, UPDATE, DELETE, INTO, LOCK, CALL, LOAD, ... (WITH ... UPDATE and
//     EXPLAIN ANALYZE DELETE run their writes, INTO OUTFILE writes a file, FOR
//     UPDATE holds locks on a busy node), except REPLACE(...) and
//     TRUNCATE(...), which are also functions that only read, and a name
//     after a dot (t.update);
//   - anywhere, SHOW ... WHERE included, the functions that move a sequence or
//     take a named lock: NEXTVAL, SETVAL, LASTVAL, CURRVAL, NEXT VALUE FOR,
//     PREVIOUS VALUE FOR, GET_LOCK, RELEASE_LOCK, ..., also after a dot and
//     as a quoted name that is called. A read-only transaction does not stop
//     a named lock, which is no data, and whether it stops a sequence is the
//     node's affair.
//
// It is no guard by itself: a stored function or a view can write behind any
// name it lets through. What keeps a statement from writing is the read-only
// transaction it runs in and the grants of the account that runs it; this
// check only turns the obvious mistakes into errors before the node sees them.
//
// Errors are phrases about the statement ("holds INTO, which ..."), for the
// caller to put after its own words ("refused: "). Pure functions; safe from
// any number of threads.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/error.h"

namespace platform::sql {

// Why `sql` may not run on the node, or success.
platform::Error CheckReadOnlyStatement(std::string_view sql);

// The same check. On success, when `end` is not null, `*end` is where the
// statement's text ends: before a final ";" and the blanks before it, so that
// sql.substr(0, *end) is the statement as a client sends it. Comments before
// that point stay in it.
platform::Error CheckReadOnlyStatementAt(std::string_view sql, size_t* end);

}  // namespace platform::sql
