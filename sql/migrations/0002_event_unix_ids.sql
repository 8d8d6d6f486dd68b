-- 0002 event_unix_ids: the UNIX user and group of an NFS access, where the audit record names them.
ALTER TABLE velmar_events ADD COLUMN IF NOT EXISTS unix_uid integer;
ALTER TABLE velmar_events ADD COLUMN IF NOT EXISTS unix_gid integer;
