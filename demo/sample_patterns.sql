-- A small ransomware pattern catalogue for the demo: what the core's feed updater and the
-- catalogue tool would otherwise write. Patterns are lower-case shell wildcards over a whole
-- object name; "*" also crosses "/".
INSERT INTO velmar_extensions (extension, source, description) VALUES
    ('*.locked',     'remote', 'Auto-updated (demo sample)'),
    ('*.crypted',    'remote', 'Auto-updated (demo sample)'),
    ('*.encrypted',  'remote', 'Auto-updated (demo sample)'),
    ('*.wncry',      'remote', 'Auto-updated (demo sample)'),
    ('*.locky',      'remote', 'Auto-updated (demo sample)'),
    ('*.cerber',     'remote', 'Auto-updated (demo sample)'),
    ('*.zepto',      'remote', 'Auto-updated (demo sample)'),
    ('*.ryk',        'remote', 'Auto-updated (demo sample)'),
    ('*.conti',      'remote', 'Auto-updated (demo sample)'),
    ('*.lockbit',    'remote', 'Auto-updated (demo sample)'),
    ('*.crypt',      'remote', 'Auto-updated (demo sample)'),
    ('*.enc',        'remote', 'Auto-updated (demo sample)'),
    -- Case-sensitive: this one does not match "README_DECRYPT_3.txt".
    ('*readme_decrypt*', 'manual', 'Manually added (demo sample)'),
    ('*how_to_decrypt*', 'manual', 'Manually added (demo sample)');
