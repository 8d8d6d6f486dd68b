-- 0007 source_registry: a file whose read failed before any of it was stored keeps, across a
-- restart, the watermark it is to be read at; and each source name has a number of its own, the
-- key of the collector's lock on the source, so that two names never share a lock.

-- Set on a file whose read failed before any of it was stored: the source's watermark when the
-- file was first seen. The file is read whole at it, whatever newer files stored meanwhile; null
-- once a read of the file is stored.
ALTER TABLE velmar_source_files ADD COLUMN IF NOT EXISTS failed_watermark timestamptz;

-- The number of each source name, taken by the first collector that reads the source: the second
-- key of the session advisory lock that lets one collector at a time read it.
CREATE TABLE IF NOT EXISTS velmar_source_locks (
    source  text COLLATE "C" PRIMARY KEY,
    lock_id integer GENERATED ALWAYS AS IDENTITY UNIQUE
);
