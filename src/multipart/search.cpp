// Substring search (placeholder).
