-- 0004 source_files: how far the collector has read each file of each source, so that a restart
-- resumes where the last run stopped whatever the times of the events; and a key per finding so
-- that one episode of one rule for one actor is stored once, even by two collectors at once.

-- One row per file of a source that has been read. A file is its device and inode, and a reused
-- inode is told from the file it was by the fingerprint of the file's first bytes (EVTX: of its
-- first record). Written in the transaction that stores the events of the read.
CREATE TABLE IF NOT EXISTS velmar_source_files (
    source         text COLLATE "C" NOT NULL,
    device         bigint NOT NULL,
    inode          bigint NOT NULL,
    head_size      integer NOT NULL,  -- the bytes the head fingerprint covers (0: EVTX, by record)
    head_hash      bigint NOT NULL,
    name           text NOT NULL,     -- the path it was read under last
    size           bigint NOT NULL,
    mtime_ns       bigint NOT NULL,
    -- XML: the byte just after the last complete event read, and the fingerprint of the bytes
    -- [tail_begin, resume_offset). EVTX: the last record read, tail_hash its fingerprint.
    resume_offset  bigint,
    tail_begin     bigint,
    tail_hash      bigint,
    last_record_id bigint,
    dialect        smallint NOT NULL,  -- the kind of events chosen for the file (4: none yet)
    events         bigint NOT NULL,    -- events of the file read so far
    last_read      timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (source, device, inode)
);

-- rule, source, actor and episode start of a behaviour finding; null for other findings.
ALTER TABLE threat_detections ADD COLUMN IF NOT EXISTS finding_key text COLLATE "C";
CREATE UNIQUE INDEX IF NOT EXISTS threat_detections_finding_key_idx ON threat_detections (finding_key);
