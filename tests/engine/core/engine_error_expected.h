// Every engine error: its constant name and its message filled from one context.
// Expected texts are written out in full so that a change to any message shows here.
#pragma once
#include <cstdint>

namespace kvdb::test {

// Holds the reference data for checking engine errors: a record type and a constant table that
// pairs each code with its constant name and finished message. A test can walk the table, fill
// each message from the context described above it, and compare both texts with the row. The
// context values all differ from one another, so a message that picks up the index name where the
// table name belongs no longer matches. Rows are filled by position, and name and message have the
// same type, so swapping those two still compiles. The table is an inline constant, so every
// source file that includes it shares one read-only copy.
struct ExpectedError {
  // Codes rise from row to row without repeats, but with gaps: 8706 is followed by 8708. A code is
  // therefore no index into the table, and a lookup has to search for it. Keep new rows in order
  // so that a duplicate is easy to spot. The largest code here is 15878, well within the 65535
  // that 16 bits can hold; a constant too big for the type would be rejected at compile time,
  // because brace initialization does not allow narrowing.
  uint16_t code;
  // Empty, not null, for codes 11299 to 11307, the procedure and event errors, so code that reads
  // a name needs no null check but must expect an empty text there. The other rows hold the
  // constant's spelling, prefix included. Compare by content, for instance with EXPECT_STREQ or a
  // string view: == on two const char* values compares addresses and can fail on equal texts. The
  // pointer refers to a string literal, which lives for the whole program and must not be freed or
  // changed.
  const char* name;
  // The full text after filling, with the single quotes around names as part of it, so a
  // comparison is exact down to spaces and punctuation. Long texts are split into adjacent
  // literals, which the compiler joins without adding anything; each piece but the last must end
  // with its own space, as in "in the table " followed by "'Customer'", or two words run together.
  // Some messages use several context values, such as 10051 with table, message, line and column,
  // while others, such as 15001, use none and must come out the same whatever the context holds.
  const char* message;
};

// Context: table Customer, field Amount, index ByName, database Sales, user ann,
// message "bad token", server 10.0.0.7, procedure Recalc, event Nightly, line 3,
// column 14, operating-system error 1450.
inline constexpr ExpectedError kExpectedErrors[] = {
    {8705, "KVDB_BOF", "Beginning of table 'Customer' unexpectedly encountered"},
    {8706, "KVDB_EOF", "End of table 'Customer' unexpectedly encountered"},
    {8708, "KVDB_KEYORRECDELETED",
     "Record has been changed or deleted by another user, session, or table cursor in the table "
     "'Customer'"},
    {8709, "KVDB_NOCURRREC", "No current record in the table 'Customer'"},
    {8710, "KVDB_RECNOTFOUND", "Record not found in the table 'Customer'"},
    {8711, "KVDB_ENDOFBLOB", "End of BLOB field in the table 'Customer' reached prematurely"},
    {8961, "KVDB_HEADERCORRUPT", "Header information corrupt in the table 'Customer'"},
    {8962, "KVDB_FILECORRUPT", "Data record buffers corrupt in the table 'Customer'"},
    {8963, "KVDB_MEMOCORRUPT", "BLOB block buffers corrupt in the table 'Customer'"},
    {8965, "KVDB_INDEXCORRUPT", "Index page buffers corrupt in the table 'Customer'"},
    {9217, "KVDB_READERR", "Error reading from the table or backup file 'Customer'"},
    {9218, "KVDB_WRITEERR", "Error writing to the table or backup file 'Customer'"},
    {9477, "KVDB_RECTOOBIG", "Maximum record size exceeded in the table 'Customer'"},
    {9479, "KVDB_TABLEFULL", "The table 'Customer' is full and cannot contain any more data"},
    {9480, "KVDB_DATABASEFULL", "The database 'Sales' is full and cannot contain any more tables"},
    {9482, "KVDB_INTERNALLIMIT", "Too many filters defined for the table 'Customer'"},
    {9487, "KVDB_INDEXLIMIT",
     "Maximum or minimum limits on the index page size, the number of indexes, or the number of "
     "fields in an index exceeded in the table 'Customer'"},
    {9492, "KVDB_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table 'Customer'"},
    {9494, "KVDB_OPENBLOBLIMIT", "Too many BLOBs opened in the table 'Customer'"},
    {9498, "KVDB_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table 'Customer'"},
    {9729, "KVDB_KEYVIOL", "Duplicate key found in the index 'ByName' of the table 'Customer'"},
    {9730, "KVDB_MINVALERR",
     "The value for the field 'Amount' in the table 'Customer' is below the minimum allowable "
     "value"},
    {9731, "KVDB_MAXVALERR",
     "The value for the field 'Amount' in the table 'Customer' is above the maximum allowable "
     "value"},
    {9732, "KVDB_REQDERR", "A value must be provided for the field 'Amount' in the table 'Customer'"},
    {9985, "KVDB_OUTOFRANGE", "Invalid field number or name 'Amount' specified for the table 'Customer'"},
    {9993, "KVDB_PRIMARYKEYREDEFINE",
     "A primary index is already defined for the table 'Customer' and cannot be added again"},
    {9998, "KVDB_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table 'Customer' specified"},
    {10000, "KVDB_INVALIDFLDTYPE", "Invalid field definition specified for the field 'Amount' in the table 'Customer'"},
    {10006, "KVDB_INVALIDVCHKSTRUCT",
     "Invalid default expression or min/max constraint specified for the field 'Amount' in the "
     "table 'Customer'"},
    {10010, "KVDB_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table 'Customer'"},
    {10015, "KVDB_INVALIDPASSWORD", "Password provided for the table 'Customer' is invalid"},
    {10022, "KVDB_INVALIDINDEXNAME", "Invalid secondary index name 'ByName' specified for the table 'Customer'"},
    {10023, "KVDB_INVALIDIDXDESC",
     "Invalid field number 'Amount' specified in the index 'ByName' for the table 'Customer'"},
    {10026, "KVDB_INVALIDKEY", "Invalid key size specified in the index 'ByName' for the table 'Customer'"},
    {10027, "KVDB_INDEXEXISTS", "The secondary index 'ByName' already exists for the table 'Customer'"},
    {10029, "KVDB_INVALIDBLOBLEN", "Invalid BLOB length in the table 'Customer'"},
    {10030, "KVDB_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table 'Customer' specified"},
    {10031, "KVDB_TABLEOPEN", "The table 'Customer' is already in use"},
    {10038, "KVDB_INVALIDFIELDNAME", "Invalid or duplicate field name 'Amount' specified for the table 'Customer'"},
    {10050, "KVDB_NOSUCHFILTER", "Invalid filter handle specified for the table 'Customer'"},
    {10051, "KVDB_INVALIDFILTER", "Filter error for the table 'Customer' - bad token at line 3, column 14"},
    {10221, "KVDB_LOCKREADLOCK", "Cannot read lock the lock file for the database 'Sales'"},
    {10222, "KVDB_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database 'Sales'"},
    {10223, "KVDB_LOCKWRITELOCK", "Cannot write lock the lock file for the database 'Sales'"},
    {10224, "KVDB_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database 'Sales'"},
    {10225, "KVDB_READLOCK", "Cannot read lock the table 'Customer'"},
    {10226, "KVDB_READUNLOCK", "Cannot read unlock the table 'Customer'"},
    {10227, "KVDB_WRITELOCK", "Cannot write lock the table 'Customer'"},
    {10228, "KVDB_WRITEUNLOCK", "Cannot write unlock the table 'Customer'"},
    {10229, "KVDB_TRANSLOCK", "Transaction cannot lock the database 'Sales'"},
    {10230, "KVDB_TRANSUNLOCK", "Transaction cannot unlock the database 'Sales'"},
    {10241, "KVDB_LOCKED", "Cannot lock the table 'Customer'"},
    {10242, "KVDB_UNLOCKFAILED", "Cannot unlock the table or record in the table 'Customer'"},
    {10253, "KVDB_NEEDEXCLACCESS", "The table 'Customer' must be opened exclusively"},
    {10258, "KVDB_RECLOCKFAILED", "Cannot lock record in the table 'Customer'"},
    {10498, "KVDB_NOTSUFFTABLERIGHTS", "Insufficient rights to the table 'Customer', a password is required"},
    {10753, "KVDB_NOTABLOB", "Invalid BLOB field 'Amount' specified for the table 'Customer'"},
    {11010, "KVDB_OSENOENT", "Table or backup file 'Customer' does not exist"},
    {11012, "KVDB_OSEMFILE", "Too many operating system files open while attempting to open the table 'Customer'"},
    {11013, "KVDB_OSEACCES", "Access denied to table or backup file 'Customer'"},
    {11014, "KVDB_OSEBADF", "Invalid operating system file handle for the table 'Customer'"},
    {11016, "KVDB_OSENOMEM", "There is insufficient operating system memory available for the current operation"},
    {11023, "KVDB_OSENODEV", "Access denied to logical operating system device for the table 'Customer'"},
    {11025, "KVDB_OSENOTSAM", "The table or backup file 'Customer' has been moved"},
    {11047, "KVDB_OSUNKNOWN",
     "An unknown operating system error 1450 occurred with the table or backup file 'Customer'"},
    {11276, "KVDB_REMOTECOMMLOST", "The connection to the database server at '10.0.0.7' has been lost"},
    {11277, "KVDB_REMOTEENCRYPTREQ", "The database server at '10.0.0.7' requires an encrypted connection"},
    {11279, "KVDB_REMOTEUNKNOWN",
     "An unknown error ('bad token') occurred with the connection to the database server at "
     "'10.0.0.7', please check the server log"},
    {11280, "KVDB_REMOTECONNECT", "A connection to the database server at '10.0.0.7' cannot be established"},
    {11281, "KVDB_REMOTENOLOGIN",
     "A connection to the database server at '10.0.0.7' cannot be established, the server is not "
     "accepting new logins"},
    {11282, "KVDB_REMOTEMAXCONNECT",
     "A connection to the database server at '10.0.0.7' cannot be established, the maximum number "
     "of server or user connections has been reached"},
    {11283, "KVDB_REMOTEADDRESSBLOCK",
     "A connection to the database server at '10.0.0.7' cannot be established, the client address "
     "is blocked"},
    {11285, "KVDB_REMOTECALLBACKERR", "A server callback error occurred for the database server at '10.0.0.7'"},
    {11286, "KVDB_REMOTEVERSION",
     "A call to the database server at '10.0.0.7' failed, the client engine version does not match "
     "the server"},
    {11287, "KVDB_REMOTEINVLOGIN",
     "A connection to the database server at '10.0.0.7' cannot be established, the login "
     "information provided is invalid"},
    {11288, "KVDB_REMOTENOTAUTH",
     "The user 'ann' is not authorized to perform this operation with the database 'Sales' on the "
     "database server at '10.0.0.7'"},
    {11289, "KVDB_REMOTENOTADMIN",
     "The user 'ann' is not authorized to perform administration functions on the database server "
     "at '10.0.0.7'"},
    {11290, "KVDB_REMOTEINVUSER", "The user name is either invalid or blank"},
    {11291, "KVDB_REMOTENOUSER", "The user 'ann' does not exist on the database server at '10.0.0.7'"},
    {11292, "KVDB_REMOTEDUPUSER", "The user 'ann' already exists on the database server at '10.0.0.7'"},
    {11293, "KVDB_REMOTEINVDB", "The database name or directory is either invalid or blank"},
    {11294, "KVDB_REMOTENODB", "The database 'Sales' does not exist on the database server at '10.0.0.7'"},
    {11295, "KVDB_REMOTEDUPDB", "The database 'Sales' already exists on the database server at '10.0.0.7'"},
    {11296, "KVDB_REMOTEINVDBUSER", "The database user name is either invalid or blank"},
    {11297, "KVDB_REMOTENODBUSER",
     "The database user 'ann' does not exist for the database 'Sales' on the database server at "
     "'10.0.0.7'"},
    {11298, "KVDB_REMOTEDUPDBUSER",
     "The database user 'ann' already exists for the database 'Sales' on the database server at "
     "'10.0.0.7'"},
    {11299, "", "The procedure name is either invalid or blank"},
    {11300, "", "The procedure 'Recalc' does not exist on the database server at '10.0.0.7'"},
    {11301, "", "The procedure 'Recalc' already exists on the database server at '10.0.0.7'"},
    {11302, "", "The procedure user name is either invalid or blank"},
    {11303, "",
     "The procedure user 'ann' does not exist for the database 'Recalc' on the database server at "
     "'10.0.0.7'"},
    {11304, "",
     "The procedure user 'ann' already exists for the database 'Recalc' on the database server at "
     "'10.0.0.7'"},
    {11305, "", "The event name is either invalid or blank"},
    {11306, "", "The event 'Nightly' does not exist on the database server at '10.0.0.7'"},
    {11307, "", "The event 'Nightly' already exists on the database server at '10.0.0.7'"},
    {11308, "KVDB_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '10.0.0.7'"},
    {11309, "KVDB_IMPORTERROR", "An error occurred during the import into the table 'Customer' - bad token"},
    {11310, "KVDB_EXPORTERROR", "An error occurred during the export from the table 'Customer' - bad token"},
    {11312, "KVDB_LOADSTREAMERROR",
     "An error occurred during the loading of a stream into the table 'Customer' - bad token"},
    {11313, "KVDB_SAVESTREAMERROR",
     "An error occurred during the saving of the table 'Customer' to a stream - bad token"},
    {11314, "KVDB_TRIGGERERROR", "An error occurred during a trigger on the table 'Customer' - bad token"},
    {11949, "KVDB_SQLPARSE", "SQL parsing error - bad token at line 3, column 14"},
    {11950, "KVDB_SQLEXEC", "SQL execution error - bad token"},
    {12035, "KVDB_OLDVERSION", "The table 'Customer' is not the correct version"},
    {12036, "KVDB_BADSIGNATURE", "The table or backup file 'Customer' is not valid"},
    {12292, "KVDB_SEARCHCOLREQD", "Invalid field 'Amount' specified for the index 'ByName' in the table 'Customer'"},
    {13060, "KVDB_TABLEEXISTS", "The table 'Customer' already exists"},
    {15001, "KVDB_COMPRESS", "Error compressing data"},
    {15002, "KVDB_UNCOMPRESS", "Error uncompressing data"},
    {15878, "KVDB_CANNOTLOADLDDRV", "The locale support for the table 'Customer' is not available or installed"},
};

}  // namespace kvdb::test
