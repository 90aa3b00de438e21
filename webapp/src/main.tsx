// Entry of the web application.
import { render } from 'preact';
import { App } from './app/App';
import { routes } from './app/routes';
import { startRouter } from './core/router';
import { connectSession } from './core/session';
import './styles/app.css';

connectSession();
startRouter(routes);
render(<App />, document.getElementById('app')!);
