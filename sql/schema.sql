-- placeholder; the event store schema lands with the database manager
SELECT 1;
