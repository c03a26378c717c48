<?php header('Cache-Control: no-transform'); ?>
<!DOCTYPE html>
<html><head><title>As it is</title></head>
<body><p>Mail <a href="mailto:erin@example.org">erin@example.org</a>.</p></body></html>
