<?php
// A policy that allows no inline script, as a site's application sets it.
header("Content-Security-Policy: script-src 'self'; style-src 'self'");
?>
<!DOCTYPE html>
<html><head><title>Strict</title></head>
<body><p>Mail <a href="mailto:erin@example.org">erin@example.org</a>.</p></body></html>
